/*
 * Encodes lists of write operations to bytes, decodes them again, and builds the prefixed names of
 * row and index tables. Each operation is written as its variant index followed by its fields, so
 * the writer, the reader and the size calculation must agree on the order of the alternatives and
 * of the fields. Decoding keeps its error state in the reader: a failed read yields an empty list,
 * and the caller has to ask the reader whether that means failure.
 */
#include "ruvel/writeset.h"

#include <algorithm>

#include "base/overload.h"
#include "ruvel/serial.h"

namespace ruvel {

std::string row_table(std::string_view table) {
  std::string out = "t:";
  out += table;
  return out;
}

// Table "obj" with index "by_n" gives "i:obj:by_n"; the differing first letter keeps index names
// apart from row names.
std::string index_table(std::string_view table, std::string_view index) {
  std::string out = "i:";
  out += table;
  out += ':';
  out += index;
  return out;
}

namespace {

using quorv::Overload;

Bytes copy(ByteView v) { return Bytes(v.begin(), v.end()); }

}  // namespace

void write_write_set(SerialWriter& w, const WriteSet& ops) {
  w.count(ops.size());
  for (const WriteOp& op : ops) {
    // The tag is the alternative's position in WriteOp::Case, so reordering the alternatives
    // changes what already encoded bytes mean.
    w.variant(static_cast<std::uint32_t>(op.op.index()));
    std::visit(Overload{
                   [&](const WriteOp::CreateTable& c) { write_table_def(w, c.def); },
                   [&](const WriteOp::Put& p) {
                     w.text(p.table);
                     w.bytes(p.key);
                     w.bytes(p.value);
                   },
                   [&](const WriteOp::Delete& d) {
                     w.text(d.table);
                     w.bytes(d.key);
                   },
                   [&](const WriteOp::MultiPut& p) {
                     w.text(p.table);
                     w.bytes(p.key);
                     w.bytes(p.value);
                   },
                   [&](const WriteOp::MultiDelete& d) {
                     w.text(d.table);
                     w.bytes(d.key);
                     w.bytes(d.value);
                   },
               },
               op.op);
  }
}

WriteSet read_write_set(SerialReader& r) {
  WriteSet ops;
  const std::size_t n = r.count();
  // The smallest operation (Delete with empty table and key) takes three bytes; reserve no more
  // than the input can hold.
  ops.reserve(std::min(n, r.remaining() / 3));
  for (std::size_t i = 0; i < n && r.ok(); ++i) {
    // A tag outside the variant fails the reader, so the default branch below is left with 4,
    // MultiDelete.
    const std::uint32_t tag = r.variant(std::variant_size_v<WriteOp::Case>);
    if (!r.ok()) break;
    switch (tag) {
      case 0: ops.push_back({WriteOp::CreateTable{read_table_def(r)}}); break;
      case 1: {
        // The fields are copied out in the order they were written, and the operation then owns
        // them independently of the input buffer.
        std::string table(r.text());
        Bytes key = copy(r.bytes());
        Bytes value = copy(r.bytes());
        ops.push_back({WriteOp::Put{std::move(table), std::move(key), std::move(value)}});
        break;
      }
      case 2: {
        std::string table(r.text());
        Bytes key = copy(r.bytes());
        ops.push_back({WriteOp::Delete{std::move(table), std::move(key)}});
        break;
      }
      case 3: {
        std::string table(r.text());
        Bytes key = copy(r.bytes());
        Bytes value = copy(r.bytes());
        ops.push_back({WriteOp::MultiPut{std::move(table), std::move(key), std::move(value)}});
        break;
      }
      default: {
        std::string table(r.text());
        Bytes key = copy(r.bytes());
        Bytes value = copy(r.bytes());
        ops.push_back({WriteOp::MultiDelete{std::move(table), std::move(key), std::move(value)}});
        break;
      }
    }
  }
  // The operation being read when the error struck may already have been appended half-filled, so
  // the whole list is dropped.
  if (!r.ok()) ops.clear();
  return ops;
}

namespace {
// Seven bits go into each byte: 127 takes one byte, while 300 is shifted once to 2 and takes two.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}
std::size_t field_size(std::size_t len) { return varint_size(len) + len; }
}  // namespace

// Counts one operation without the list's leading count. A Put with table "t", a 2-byte key and a
// 3-byte value gives 1 + 2 + 3 + 4 = 10.
std::size_t encoded_size(const WriteOp& op) {
  std::size_t n = varint_size(op.op.index());
  std::visit(Overload{
                 [&](const WriteOp::CreateTable& c) {
                   // A table definition has no size formula here, so it is encoded into a scratch
                   // writer and measured.
                   SerialWriter w;
                   write_table_def(w, c.def);
                   n += w.take().size();
                 },
                 [&](const WriteOp::Put& p) {
                   n += field_size(p.table.size()) + field_size(p.key.size()) +
                        field_size(p.value.size());
                 },
                 [&](const WriteOp::Delete& d) {
                   n += field_size(d.table.size()) + field_size(d.key.size());
                 },
                 [&](const WriteOp::MultiPut& p) {
                   n += field_size(p.table.size()) + field_size(p.key.size()) +
                        field_size(p.value.size());
                 },
                 [&](const WriteOp::MultiDelete& d) {
                   n += field_size(d.table.size()) + field_size(d.key.size()) +
                        field_size(d.value.size());
                 },
             },
             op.op);
  return n;
}

Bytes encode_write_set(const WriteSet& ops) {
  SerialWriter w;
  write_write_set(w, ops);
  return w.take();
}

std::expected<WriteSet, RuvelError> decode_write_set(ByteView bytes) {
  SerialReader r(bytes);
  WriteSet ops = read_write_set(r);
  // Bytes left over after the last operation count as an error, so this has to run before the ok()
  // test.
  r.expect_end();
  if (!r.ok()) return std::unexpected(serialization_error(*r.error()));
  return ops;
}

}  // namespace ruvel

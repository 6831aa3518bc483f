/*
 * Turns cells into bytes in two forms. The key form is built so that comparing bytes compares
 * values; it records only whether a cell is null, so decode_key needs the column types. The row
 * form puts a tag before each cell and stores numbers little-endian, with no care for order. It
 * holds neither column names nor primary-key cells, so encode_row and decode_row must walk the
 * same column order of the table definition.
 */
#include "ruvel/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace ruvel {

namespace {

// The marker is the first byte of each key part. As 0 is below 1, nulls sort after all values of a
// column.
constexpr std::uint8_t kValueMarker = 0x00;
constexpr std::uint8_t kNullMarker = 0x01;
constexpr std::uint64_t kSignBit = 0x8000000000000000ull;

// Most significant byte first, so that byte order equals numeric order.
void put_be64(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Writes only the low `width` bytes. Lengths go out in four, which is why encode_cell checks them
// against kMaxCellBytes first.
void put_le(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads eight bytes unconditionally; callers check the remaining length first.
std::uint64_t get_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

std::uint64_t get_le(const std::uint8_t* p, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

RuvelError codec(std::string message) { return RuvelError::Codec{std::move(message)}; }

void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

}  // namespace

// Each part marks its own end, by fixed width, terminator or length, so joined parts stay
// distinct: ("a", "bc") gives 00 61 00 00 62 63 00 and ("ab", "c") gives 00 61 62 00 00 63 00.
std::expected<Bytes, RuvelError> encode_key(std::span<const Value> values) {
  Bytes out;
  for (const Value& v : values) {
    switch (v.kind()) {
      case Value::Kind::Null: out.push_back(kNullMarker); break;
      case Value::Kind::Int:
      case Value::Kind::Timestamp: {
        const std::int64_t n = v.kind() == Value::Kind::Int ? *v.if_int() : *v.if_timestamp();
        out.push_back(kValueMarker);
        // Flipping the sign bit puts negative numbers first: -1 becomes 7fffffffffffffff and 0
        // becomes 8000000000000000.
        put_be64(out, static_cast<std::uint64_t>(n) ^ kSignBit);
        break;
      }
      case Value::Kind::Text: {
        const std::string& s = *v.if_text();
        // A NUL inside the text would read as its end and shift all parts after it.
        if (s.find('\0') != std::string::npos) return std::unexpected(RuvelError::NulInText{});
        out.push_back(kValueMarker);
        append(out, s);
        // The terminator is lower than any byte allowed in the text, so "a" sorts before "ab".
        out.push_back(0x00);
        break;
      }
      case Value::Kind::Bool:
        out.push_back(kValueMarker);
        out.push_back(*v.if_bool() ? 1 : 0);
        break;
      case Value::Kind::Blob: {
        const Bytes& b = *v.if_blob();
        out.push_back(kValueMarker);
        // With the length in front, blobs sort by size first: [ff] comes before [00 00].
        put_be64(out, b.size());
        out.insert(out.end(), b.begin(), b.end());
        break;
      }
    }
  }
  return out;
}

// Reads one part per given type and ignores bytes after the last, so the leading columns of a
// longer key can be decoded alone.
std::expected<std::vector<Value>, RuvelError> decode_key(ByteView key,
                                                         std::span<const ColumnType> types) {
  std::vector<Value> out;
  // Each part takes at least one byte, so the key's size also bounds the number of values.
  out.reserve(std::min(types.size(), key.size()));
  std::size_t pos = 0;
  const std::size_t end = key.size();
  for (const ColumnType ty : types) {
    if (pos >= end) return std::unexpected(codec("key too short"));
    const std::uint8_t marker = key[pos++];
    if (marker == kNullMarker) {
      out.emplace_back();
      continue;
    }
    switch (ty) {
      case ColumnType::Int:
      case ColumnType::Timestamp: {
        if (end - pos < 8) return std::unexpected(codec("key too short"));
        const auto n = static_cast<std::int64_t>(get_be64(&key[pos]) ^ kSignBit);
        pos += 8;
        out.push_back(ty == ColumnType::Int ? Value::Int(n) : Value::Timestamp(n));
        break;
      }
      case ColumnType::Text: {
        if (pos >= end) return std::unexpected(codec("unterminated TEXT key"));
        const auto* start = key.data() + pos;
        const auto* nul = static_cast<const std::uint8_t*>(std::memchr(start, 0, end - pos));
        if (nul == nullptr) return std::unexpected(codec("unterminated TEXT key"));
        const std::string_view s(reinterpret_cast<const char*>(start),
                                 static_cast<std::size_t>(nul - start));
        if (!is_utf8(s)) return std::unexpected(codec("invalid UTF-8 in key"));
        out.push_back(Value::Text(std::string(s)));
        // The extra one steps over the terminator.
        pos += s.size() + 1;
        break;
      }
      case ColumnType::Bool:
        if (pos >= end) return std::unexpected(codec("key too short"));
        out.push_back(Value::Bool(key[pos++] != 0));
        break;
      case ColumnType::Blob: {
        if (end - pos < 8) return std::unexpected(codec("key too short"));
        const std::uint64_t len = get_be64(&key[pos]);
        pos += 8;
        // Compared with what remains rather than as pos + len, which could wrap around for a huge
        // length.
        if (len > end - pos) return std::unexpected(codec("key too short"));
        out.push_back(Value::Blob(Bytes(key.begin() + static_cast<std::ptrdiff_t>(pos),
                                        key.begin() + static_cast<std::ptrdiff_t>(pos + len))));
        pos += static_cast<std::size_t>(len);
        break;
      }
    }
  }
  return out;
}

// Leaves out the terminator, so the result begins the key of any text starting with `text`: "ab"
// gives 00 61 62, shared by the keys of "ab" and "abc".
std::expected<Bytes, RuvelError> encode_text_prefix(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(RuvelError::NulInText{});
  Bytes out;
  out.reserve(text.size() + 1);
  out.push_back(kValueMarker);
  append(out, text);
  return out;
}

// The size checks come before the first push, so a false result leaves `out` as it was. The tags
// equal the numbers of Value::Kind, and decode_row depends on them.
bool encode_cell(Bytes& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: out.push_back(0); break;
    case Value::Kind::Int:
      out.push_back(1);
      put_le(out, static_cast<std::uint64_t>(*value.if_int()), 8);
      break;
    case Value::Kind::Text: {
      const std::string& s = *value.if_text();
      if (s.size() > kMaxCellBytes) return false;
      out.push_back(2);
      put_le(out, s.size(), 4);
      append(out, s);
      break;
    }
    case Value::Kind::Bool:
      out.push_back(3);
      out.push_back(*value.if_bool() ? 1 : 0);
      break;
    case Value::Kind::Timestamp:
      out.push_back(4);
      put_le(out, static_cast<std::uint64_t>(*value.if_timestamp()), 8);
      break;
    case Value::Kind::Blob: {
      const Bytes& b = *value.if_blob();
      if (b.size() > kMaxCellBytes) return false;
      out.push_back(5);
      put_le(out, b.size(), 4);
      out.insert(out.end(), b.begin(), b.end());
      break;
    }
  }
  return true;
}

// Primary-key columns are skipped, as their values are in the key. A column missing from the row
// is written as NULL, which keeps later cells in their places.
std::expected<Bytes, RuvelError> encode_row(const TableDef& def, const Row& row) {
  static const Value kNull;
  Bytes out;
  for (const ColumnDef& col : def.columns) {
    if (def.is_pk_column(col.name)) continue;
    auto it = row.find(col.name);
    const Value& v = it == row.end() ? kNull : it->second;
    if (!encode_cell(out, v)) {
      return std::unexpected(codec(
          fmt::format("value of column {} is longer than {} bytes", col.name, kMaxCellBytes)));
    }
  }
  return out;
}

// The tag, not the column's declared type, chooses how a cell is read. Primary-key columns are
// absent from the result.
std::expected<std::vector<std::pair<std::string, Value>>, RuvelError> decode_row(
    const TableDef& def, ByteView bytes) {
  std::vector<std::pair<std::string, Value>> out;
  std::size_t pos = 0;
  const std::size_t end = bytes.size();
  for (const ColumnDef& col : def.columns) {
    if (def.is_pk_column(col.name)) continue;
    // Bytes that end early at a cell boundary mean NULL for the rest: a row written with two
    // non-key columns still reads after a third is appended to the definition. An end inside a
    // cell is an error.
    if (pos >= end) {
      out.emplace_back(col.name, Value());
      continue;
    }
    const std::uint8_t tag = bytes[pos++];
    Value v;
    switch (tag) {
      case 0: break;
      // INT and TIMESTAMP share one layout, eight bytes; only the tag tells them apart. TEXT and
      // BLOB likewise share a four-byte length followed by the content.
      case 1:
      case 4: {
        if (end - pos < 8) return std::unexpected(codec("row too short"));
        const auto n = static_cast<std::int64_t>(get_le(&bytes[pos], 8));
        pos += 8;
        v = tag == 1 ? Value::Int(n) : Value::Timestamp(n);
        break;
      }
      case 2:
      case 5: {
        if (end - pos < 4) return std::unexpected(codec("row too short"));
        const std::uint64_t len = get_le(&bytes[pos], 4);
        pos += 4;
        if (len > end - pos) return std::unexpected(codec("row too short"));
        const auto* p = bytes.data() + pos;
        pos += static_cast<std::size_t>(len);
        if (tag == 2) {
          const std::string_view s(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
          if (!is_utf8(s)) return std::unexpected(codec("invalid UTF-8"));
          v = Value::Text(std::string(s));
        } else {
          v = Value::Blob(Bytes(p, p + len));
        }
        break;
      }
      case 3:
        if (pos >= end) return std::unexpected(codec("row too short"));
        v = Value::Bool(bytes[pos++] != 0);
        break;
      default: return std::unexpected(codec(fmt::format("unknown cell tag {}", tag)));
    }
    out.emplace_back(col.name, std::move(v));
  }
  return out;
}

}  // namespace ruvel

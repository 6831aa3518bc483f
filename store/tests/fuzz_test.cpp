// Random and mutated inputs for every decoder of bytes that come from disk or from peers. Each
// must return a value or an error: no crash, no out-of-bounds read (the test build runs under
// AddressSanitizer and UndefinedBehaviorSanitizer), no huge allocation from a forged length.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "ruvel/codec.h"
#include "ruvel/serial.h"
#include "ruvel/writeset.h"
#include "mutator.h"
#include "test_util.h"

namespace ruvel {
namespace {

constexpr int kRounds = 100000;

using test::Mutator;

// A table with one column of each type besides the key k, plus an index and a foreign key, so that
// the JSON and write set encodings carry every one of these parts.
TableDef fuzz_table() {
  TableDef def = *TableDef::make("f",
                                 {{"a", ColumnType::Int, false},
                                  {"b", ColumnType::Text, false},
                                  {"c", ColumnType::Bool, false},
                                  {"d", ColumnType::Timestamp, false},
                                  {"e", ColumnType::Blob, false},
                                  {"k", ColumnType::Text, true}},
                                 {"k"});
  def = std::move(def).with_index("by_b", {"b"}, true);
  def.foreign_keys = {ForeignKey{"a", "p", OnDelete::Cascade}};
  return def;
}

TEST(DecoderFuzz, KeyDecoder) {
  const std::vector<ColumnType> types{ColumnType::Int, ColumnType::Text, ColumnType::Blob,
                                      ColumnType::Bool, ColumnType::Timestamp};
  // One value per entry of types, in the same order; NULL stands in the Timestamp place.
  const std::vector<Value> sample{Value::Int(-7), Value::Text("x/\xc3\xa9"), Value::Blob({1, 2}),
                                  Value::Bool(true), Value::Null()};
  Mutator m(1, {*encode_key(sample), hex("00 61 00"), hex("00 00 00 00 00 00 00 00 02 ff ff")});
  std::size_t decoded = 0;
  for (int i = 0; i < kRounds; ++i) {
    const Bytes in = m.next(i);
    // Cycles through the widths 1 to 5: round 0 decodes one column, round 4 five, round 5 one
    // again. A key that is whole at one width is therefore also tried with too few or too many
    // columns expected.
    const std::size_t width = 1 + static_cast<std::size_t>(i) % types.size();
    auto values = decode_key(in, std::span(types).first(width));
    if (!values) {
      ASSERT_TRUE(values.error().is<RuvelError::Codec>());
      continue;
    }
    ++decoded;
    ASSERT_EQ(values->size(), width);
    // What decodes re-encodes and decodes to the same values.
    auto again = encode_key(*values);
    // Values are compared and not bytes, so the test does not demand that the input was already in
    // the form encode_key() writes.
    ASSERT_TRUE(again);
    ASSERT_EQ(decode_key(*again, std::span(types).first(width)), *values);
  }
  // Without this the test would pass even if the decoder refused every input and the round trip
  // never ran.
  EXPECT_GT(decoded, 0u);
}

TEST(DecoderFuzz, RowDecoder) {
  const TableDef def = fuzz_table();
  // The row leaves out k: the primary key is not part of the encoded row, which is why five cells
  // come back from a table of six columns.
  Row row;
  row.emplace("a", Value::Int(1));
  row.emplace("b", Value::Text("hello"));
  row.emplace("c", Value::Bool(false));
  row.emplace("d", Value::Timestamp(99));
  row.emplace("e", Value::Blob({0, 1, 2}));
  Mutator m(2, {*encode_row(def, row), hex("00 00 00 00 00")});
  std::size_t decoded = 0;
  for (int i = 0; i < kRounds; ++i) {
    const Bytes in = m.next(i);
    auto cells = decode_row(def, in);
    if (!cells) {
      ASSERT_TRUE(cells.error().is<RuvelError::Codec>());
      continue;
    }
    ++decoded;
    ASSERT_EQ(cells->size(), 5u);
    Row back;
    // Copies the values instead of moving them, since *cells is still needed for the comparison
    // below.
    for (auto& [name, v] : *cells) back.emplace(name, v);
    ASSERT_EQ(decode_row(def, *encode_row(def, back)), *cells);
  }
  EXPECT_GT(decoded, 0u);
}

TEST(DecoderFuzz, WriteSetDecoder) {
  // Holds one operation of each of five kinds, so mutations start from valid encodings of them
  // all.
  const WriteSet sample{
      WriteOp{WriteOp::CreateTable{fuzz_table()}},
      WriteOp{WriteOp::Put{"t:f", hex("00 61 00"), hex("01 02 00 00 00 00 00 00 00")}},
      WriteOp{WriteOp::Delete{"t:f", hex("00 62 00")}},
      WriteOp{WriteOp::MultiPut{"i:f:by_b", hex("00 63 00"), hex("00 61 00")}},
      WriteOp{WriteOp::MultiDelete{"i:f:by_b", hex("00 63 00"), hex("00 61 00")}},
  };
  Mutator m(3, {encode_write_set(sample), encode_write_set({sample[1]}), hex("00")});
  std::size_t decoded = 0;
  for (int i = 0; i < kRounds; ++i) {
    const Bytes in = m.next(i);
    auto ops = decode_write_set(in);
    if (!ops) {
      // Write sets report Serialization errors, as the JSON reader does, whereas keys and rows
      // report Codec.
      ASSERT_TRUE(ops.error().is<RuvelError::Serialization>());
      continue;
    }
    ++decoded;
    ASSERT_EQ(decode_write_set(encode_write_set(*ops)), *ops);
  }
  EXPECT_GT(decoded, 0u);
}

TEST(DecoderFuzz, CatalogJsonReader) {
  const std::string doc = table_def_to_json(fuzz_table());
  Mutator m(4, {bytes_of(doc),
                bytes_of(R"({"name":"t","columns":[],"pk":["id"],"x":{"y":[1,2.5e3,null]}})")});
  std::size_t decoded = 0;
  for (int i = 0; i < kRounds; ++i) {
    const Bytes in = m.next(i);
    auto def = table_def_from_json(as_chars(in));
    if (!def) {
      ASSERT_TRUE(def.error().is<RuvelError::Serialization>());
      continue;
    }
    ++decoded;
    // The text may differ from the input, for instance in unknown members; only the table
    // definition read from it has to be stable.
    ASSERT_EQ(table_def_from_json(table_def_to_json(*def)), *def);
  }
  EXPECT_GT(decoded, 0u);
}

}  // namespace
}  // namespace ruvel

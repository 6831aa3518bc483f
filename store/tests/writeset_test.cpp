/*
 * Pins the byte encoding of write sets and the errors for input that breaks it. Known operations
 * are encoded, compared with hand-written hex and decoded back, so a change to the format on
 * either side shows up even if the two still agree with each other. Malformed bytes go through
 * decoding alone and must give an exact message. The last test uses the streaming calls, where a
 * write set shares its writer and reader with neighbouring values.
 */
#include "ruvel/writeset.h"

#include <gtest/gtest.h>

#include "ruvel/serial.h"
#include "test_util.h"

namespace ruvel {
namespace {

TableDef tiny_table() { return *TableDef::make("t", {{"id", ColumnType::Text, true}}, {"id"}); }

TEST(WriteSet, WorkedExamples) {
  struct Case {
    std::string_view name;
    WriteSet ops;
    std::string_view bytes;
  };
  // In the put case, 02 counts the operations, 01 selects Put, 03 74 3a 78 is the length and text
  // of "t:x", 03 00 61 00 the key and 01 00 the value. Empty keys and values still take a length
  // byte, hence the closing 00 00 of the multimap case.
  const Case cases[] = {
      {"empty", {}, "00"},
      {"create table",
       {WriteOp{WriteOp::CreateTable{tiny_table()}}},
       "01 | 00 | 01 74 | 01 02 69 64 01 01 | 01 02 69 64 | 00 | 00"},
      {"put then delete",
       {WriteOp{WriteOp::Put{row_table("x"), hex("00 61 00"), hex("00")}},
        WriteOp{WriteOp::Delete{row_table("x"), hex("00 62 00")}}},
       "02 | 01 03 74 3a 78 03 00 61 00 01 00 | 02 03 74 3a 78 03 00 62 00"},
      {"multimap",
       {WriteOp{WriteOp::MultiPut{index_table("x", "i"), hex("aa"), hex("bb cc")}},
        WriteOp{WriteOp::MultiDelete{index_table("x", "i"), hex(""), hex("")}}},
       "02 | 03 05 69 3a 78 3a 69 01 aa 02 bb cc | 04 05 69 3a 78 3a 69 00 00"},
  };
  for (const Case& c : cases) {
    const Bytes bytes = encode_write_set(c.ops);
    // Passing the expected text through hex and back drops its bars, leaving both sides in one
    // format.
    EXPECT_EQ(to_hex(bytes), to_hex(hex(c.bytes))) << c.name;
    auto back = decode_write_set(bytes);
    ASSERT_TRUE(back) << c.name << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.ops) << c.name;
    // The sizes of the operations add up to the encoding after the one-byte count.
    std::size_t sum = 1;
    for (const WriteOp& op : c.ops) sum += encoded_size(op);
    EXPECT_EQ(sum, bytes.size()) << c.name;
  }
  // The single create-table operation is 15 bytes after the count.
  EXPECT_EQ(encode_write_set({WriteOp{WriteOp::CreateTable{tiny_table()}}}).size(), 16u);
}

TEST(WriteSet, LongValuesCarryVarintLengths) {
  // 128 is the shortest length that needs two varint bytes: the low seven bits are zero with the
  // continuation bit set (80), then 01.
  const Bytes key(128, 0x61);
  const Bytes bytes = encode_write_set({WriteOp{WriteOp::Delete{"t:x", key}}});
  EXPECT_EQ(to_hex(ByteView(bytes).first(8)), "01 02 03 74 3a 78 80 01");
  EXPECT_EQ(encoded_size(WriteOp{WriteOp::Delete{"t:x", key}}), bytes.size() - 1);
  EXPECT_EQ(decode_write_set(bytes)->front(), (WriteOp{WriteOp::Delete{"t:x", key}}));
}

TEST(WriteSet, TableNames) {
  EXPECT_EQ(row_table("s3object"), "t:s3object");
  EXPECT_EQ(index_table("s3object", "by_bucket"), "i:s3object:by_bucket");
}

TEST(WriteSet, RefusesMalformedInput) {
  struct Case {
    std::string_view bytes;
    std::string_view error;
  };
  // Nine ff bytes and 01 make the largest 64-bit length, a valid varint that overruns the input;
  // ending in 7f it exceeds 64 bits, so the varint itself is refused.
  const Case cases[] = {
      {"", "serialization: unexpected end of input"},
      {"01 05", "serialization: invalid enum variant index 5"},
      {"01 01 03 74 3a", "serialization: unexpected end of input"},
      {"01 01 03 74 3a 78 03 00 61", "serialization: unexpected end of input"},
      {"01 01 02 c3 28 00 00", "serialization: invalid UTF-8 in text"},
      {"01 02 01 74 ff ff ff ff ff ff ff ff ff 01", "serialization: unexpected end of input"},
      {"01 02 01 74 ff ff ff ff ff ff ff ff ff 7f", "serialization: invalid varint"},
      {"ff ff ff ff 0f 02 01 74 00", "serialization: unexpected end of input"},  // count too big
      {"01 00 01 74 01 02 69 64 05 01 01 02 69 64 00 00",
       "serialization: invalid enum variant index 5"},
      {"01 00 01 74 01 02 69 64 01 01 01 02 69 64 00 01 01 61 01 70 02",
       "serialization: invalid enum variant index 2"},
      {"01 00 01 74 01 02 69 64 01 03 01 02 69 64 00 00", "serialization: invalid boolean byte 3"},
      {"01 00 01 74 01 02 69 64 01 01 01 02 69 64 00", "serialization: unexpected end of input"},
      {"00 00", "serialization: 1 trailing bytes after value"},
  };
  for (const Case& c : cases) {
    auto ops = decode_write_set(hex(c.bytes));
    // Stops the test on an unexpected success, since error() below needs a failed result.
    ASSERT_FALSE(ops) << c.bytes;
    EXPECT_TRUE(ops.error().is<RuvelError::Serialization>());
    EXPECT_EQ(ops.error().to_string(), c.error) << c.bytes;
  }
}

TEST(WriteSet, EmbedsInALargerRecord) {
  // As a log entry carries it: a variant index, the write set, then whatever follows.
  const WriteSet ops{WriteOp{WriteOp::Put{"t:x", hex("00"), hex("01")}}};
  SerialWriter w;
  w.variant(1);
  write_write_set(w, ops);
  w.u64(300);
  SerialReader r(w.data());
  EXPECT_EQ(r.variant(3), 1u);
  // Must stop exactly at the end of the write set, or the 300 after it would be misread.
  EXPECT_EQ(read_write_set(r), ops);
  EXPECT_EQ(r.u64(), 300u);
  r.expect_end();
  EXPECT_TRUE(r.ok());
}

}  // namespace
}  // namespace ruvel

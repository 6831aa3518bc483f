/*
 * Tests the two byte encodings of values: keys, whose bytes must sort like the values they stand
 * for, and rows, whose cells carry a tag for their own type. Worked examples fix the exact bytes,
 * malformed inputs fix the error for each kind of damage, and a seeded random test compares the
 * byte order of keys with a separately written comparison of the values. Decoding a key needs the
 * column types from the caller, whereas a row cell is decoded by its tag.
 */
#include "ruvel/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "test_util.h"

namespace ruvel {
namespace {

// id TEXT (the key), size INT, etag TEXT, done BOOL, note TEXT.
TableDef example_table() {
  // The key column is not stored in the row, so the encoded rows below have four cells: size,
  // etag, done and note.
  return *TableDef::make("obj",
                         {{"id", ColumnType::Text, true},
                          {"size", ColumnType::Int, false},
                          {"etag", ColumnType::Text, false},
                          {"done", ColumnType::Bool, false},
                          {"note", ColumnType::Text, false}},
                         {"id"});
}

TEST(KeyEncoding, WorkedExamples) {
  struct Case {
    std::vector<Value> values;
    std::string_view bytes;
  };
  // Each value starts with a marker, 00 for a value and 01 for Null. Integers are big-endian with
  // the sign bit flipped, so -1 becomes 7f ff ... ff and sorts below 0, which becomes 80 00 ...
  // 00. Text ends with a 00 byte, and a blob is preceded by its length in eight bytes. Int and
  // Timestamp give the same bytes.
  const Case cases[] = {
      {{Value::Text("b/k")}, "00 62 2f 6b 00"},
      {{Value::Int(-1), Value::Text("a"), Value::Null(), Value::Bool(true), Value::Blob({0xff})},
       "00 7f ff ff ff ff ff ff ff | 00 61 00 | 01 | 00 01 | 00 00 00 00 00 00 00 00 01 ff"},
      {{Value::Int(0)}, "00 80 00 00 00 00 00 00 00"},
      {{Value::Int(5)}, "00 80 00 00 00 00 00 00 05"},
      {{Value::Timestamp(5)}, "00 80 00 00 00 00 00 00 05"},
      {{Value::Int(std::numeric_limits<std::int64_t>::min())}, "00 00 00 00 00 00 00 00 00"},
      {{Value::Int(std::numeric_limits<std::int64_t>::max())}, "00 ff ff ff ff ff ff ff ff"},
      {{Value::Bool(false)}, "00 00"},
      {{Value::Text("")}, "00 00"},
      {{Value::Blob({})}, "00 00 00 00 00 00 00 00 00"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    auto key = encode_key(c.values);
    ASSERT_TRUE(key);
    // The expected text goes through hex and back so that the bars separating the columns drop
    // out.
    EXPECT_EQ(to_hex(*key), to_hex(hex(c.bytes)));
  }
}

TEST(KeyEncoding, NulInTextIsRefused) {
  // The length is passed because the literal alone would stop at the NUL. In a key, 00 ends the
  // text, so a NUL inside would cut it short and shift every later column.
  const std::vector<Value> values{Value::Int(1), Value::Text(std::string("a\0b", 3))};
  EXPECT_EQ(encode_key(values).error(), RuvelError(RuvelError::NulInText{}));
  EXPECT_EQ(encode_text_prefix(std::string_view("\0", 1)).error(),
            RuvelError(RuvelError::NulInText{}));
}

TEST(KeyEncoding, TextPrefix) {
  EXPECT_EQ(to_hex(*encode_text_prefix("b/")), "00 62 2f");
  EXPECT_EQ(to_hex(*encode_text_prefix("")), "00");
  // The prefix has no closing 00. With one, "b/" would match only the complete text "b/" and not
  // keys such as "b/k".
  const Bytes key = *encode_key(std::vector<Value>{Value::Text("b/k"), Value::Int(1)});
  const Bytes prefix = *encode_text_prefix("b/");
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), key.begin()));
}

TEST(KeyDecoding, RoundTripsWithTheColumnTypes) {
  const std::vector<Value> values{
      Value::Int(-1),    Value::Text("a\xc3\xa9"),  Value::Null(),
      Value::Bool(true), Value::Blob({0xff, 0x00}), Value::Timestamp(77)};
  // The third value is Null and its type is Blob; a Null takes up only its marker, so the next
  // column starts one byte later.
  const std::vector<ColumnType> types{ColumnType::Int,  ColumnType::Text, ColumnType::Blob,
                                      ColumnType::Bool, ColumnType::Blob, ColumnType::Timestamp};
  const Bytes key = *encode_key(values);
  EXPECT_EQ(decode_key(key, types), values);
  // The column type decides between Int and Timestamp.
  const Bytes five = *encode_key(std::vector<Value>{Value::Int(5)});
  EXPECT_EQ(decode_key(five, std::vector{ColumnType::Timestamp}), std::vector{Value::Timestamp(5)});
  // A Null marker is Null whatever the type; trailing bytes are ignored; no types, no values.
  for (ColumnType t : {ColumnType::Int, ColumnType::Text, ColumnType::Bool, ColumnType::Timestamp,
                       ColumnType::Blob}) {
    EXPECT_EQ(decode_key(hex("01 ff ff"), std::vector{t}), std::vector{Value::Null()});
  }
  EXPECT_EQ(decode_key(hex("00 80 00 00 00 00 00 00 05 aa bb"), std::vector{ColumnType::Int}),
            std::vector{Value::Int(5)});
  // The number of types decides how many columns are read, so a caller can decode just the leading
  // ones.
  EXPECT_EQ(decode_key(hex("12 34"), {}), std::vector<Value>{});
  // Any non-Null marker means a value follows.
  EXPECT_EQ(decode_key(hex("07 01"), std::vector{ColumnType::Bool}),
            std::vector{Value::Bool(true)});
}

TEST(KeyDecoding, RefusesTruncatedAndMalformedKeys) {
  struct Case {
    std::string_view bytes;
    std::vector<ColumnType> types;
    std::string_view error;
  };
  // The cases stop at each stage: no marker, a marker without a value, text without its closing
  // 00, and a blob shorter than its length says. The blob length made of eight ff bytes is the
  // largest possible, so adding an offset to it would wrap round; the check has to hold without
  // that. In the last case the first column is complete and the second is absent.
  const Case cases[] = {
      {"", {ColumnType::Int}, "key too short"},
      {"00", {ColumnType::Int}, "key too short"},
      {"00 80 00 00 00 00 00 00", {ColumnType::Timestamp}, "key too short"},
      {"00", {ColumnType::Text}, "unterminated TEXT key"},
      {"00 61 62", {ColumnType::Text}, "unterminated TEXT key"},
      {"00 c3 28 00", {ColumnType::Text}, "invalid UTF-8 in key"},
      {"00", {ColumnType::Bool}, "key too short"},
      {"00 00 00 00 00 00 00 00", {ColumnType::Blob}, "key too short"},
      {"00 00 00 00 00 00 00 00 02 ff", {ColumnType::Blob}, "key too short"},
      {"00 ff ff ff ff ff ff ff ff ff", {ColumnType::Blob}, "key too short"},
      {"00 61 00", {ColumnType::Text, ColumnType::Int}, "key too short"},
  };
  for (const Case& c : cases) {
    auto values = decode_key(hex(c.bytes), c.types);
    ASSERT_FALSE(values) << c.bytes;
    EXPECT_EQ(values.error(), RuvelError(RuvelError::Codec{std::string(c.error)})) << c.bytes;
  }
}

TEST(RowEncoding, WorkedExample) {
  const TableDef def = example_table();
  Row row;
  row.emplace("size", Value::Int(3));
  row.emplace("etag", Value::Text("abc"));
  row.emplace("done", Value::Bool(true));
  row.emplace("id", Value::Text("ignored: key column"));
  row.emplace("stray", Value::Int(9));  // names no column
  const Bytes bytes = *encode_row(def, row);
  // Numbers here are little-endian, unlike in keys. Tag 01 and eight bytes hold the size 3, tag 02
  // with a four-byte length holds "abc", tag 03 and one byte hold true, and 00 is Null for the
  // note that was not given. That makes 9 + 8 + 2 + 1 = 20 bytes.
  EXPECT_EQ(to_hex(bytes),
            to_hex(hex("01 03 00 00 00 00 00 00 00 | 02 03 00 00 00 61 62 63 | 03 01 | 00")));
  EXPECT_EQ(bytes.size(), 20u);

  const auto cells = decode_row(def, bytes);
  ASSERT_TRUE(cells);
  const std::vector<std::pair<std::string, Value>> want{{"size", Value::Int(3)},
                                                        {"etag", Value::Text("abc")},
                                                        {"done", Value::Bool(true)},
                                                        {"note", Value::Null()}};
  EXPECT_EQ(*cells, want);
}

TEST(RowEncoding, CellsFollowTheValueNotTheColumn) {
  const TableDef def = example_table();
  Row row;
  row.emplace("size", Value::Timestamp(-2));
  row.emplace("etag", Value::Blob({0x00, 0x01}));
  row.emplace("done", Value::Null());
  row.emplace("note", Value::Text(std::string("n\0l", 3)));  // NUL is fine in a row
  const Bytes bytes = *encode_row(def, row);
  // The INT column size holds tag 04 because the value is a Timestamp, and the TEXT column etag
  // holds tag 05 for a blob. The encoder does not compare a value with its column's type, and
  // decoding gives back the value's own type.
  EXPECT_EQ(to_hex(bytes),
            "04 fe ff ff ff ff ff ff ff 05 02 00 00 00 00 01 00 02 03 00 00 00 6e 00 6c");
  const auto cells = *decode_row(def, bytes);
  EXPECT_EQ(cells[0].second, Value::Timestamp(-2));
  EXPECT_EQ(cells[1].second, Value::Blob({0x00, 0x01}));
  EXPECT_EQ(cells[2].second, Value::Null());
  EXPECT_EQ(cells[3].second, Value::Text(std::string("n\0l", 3)));
}

// Input may end between two cells, and the remaining columns then read as Null, so a row with
// fewer cells stays readable. Ending inside a cell is an error, as the next test shows.
TEST(RowDecoding, ShortRowsReadTrailingColumnsAsNull) {
  const TableDef def = example_table();
  const auto empty = *decode_row(def, {});
  ASSERT_EQ(empty.size(), 4u);
  for (const auto& [name, v] : empty) EXPECT_TRUE(v.is_null()) << name;
  const auto one = *decode_row(def, hex("01 05 00 00 00 00 00 00 00"));
  EXPECT_EQ(one[0].second, Value::Int(5));
  EXPECT_EQ(one[3].second, Value::Null());
  // Bytes after the last column are ignored.
  const auto full = *decode_row(def, hex("00 00 00 00 | 99 98"));
  EXPECT_EQ(full.size(), 4u);
}

TEST(RowDecoding, RefusesTruncatedAndMalformedRows) {
  const TableDef def = example_table();
  struct Case {
    std::string_view bytes;
    std::string_view error;
  };
  // A leading 00 is a Null size, which puts the damaged cell in a later column. In the row with
  // length ff ff ff ff, one byte follows where 4294967295 are announced. The last row has a bool
  // tag with nothing after it.
  const Case cases[] = {
      {"07", "unknown cell tag 7"},
      {"ff", "unknown cell tag 255"},
      {"00 06", "unknown cell tag 6"},
      {"01 00 00", "row too short"},
      {"04 00 00 00 00 00 00 00", "row too short"},
      {"00 02 05 00 00", "row too short"},
      {"00 02 05 00 00 00 61 62", "row too short"},
      {"00 05 ff ff ff ff 00", "row too short"},
      {"00 02 02 00 00 00 c3 28", "invalid UTF-8"},
      {"00 00 03", "row too short"},
  };
  for (const Case& c : cases) {
    auto cells = decode_row(def, hex(c.bytes));
    ASSERT_FALSE(cells) << c.bytes;
    EXPECT_EQ(cells.error(), RuvelError(RuvelError::Codec{std::string(c.error)})) << c.bytes;
  }
}

// Value order as the key encoding promises it: within a kind, the natural order; Null after
// everything; blobs by length, then content.
int compare_values(const Value& a, const Value& b) {
  // With only a Null this gives 1 - 0 = 1, so a sorts after b; two Nulls give 0. It also has to
  // come first, since the accessors below are dereferenced.
  if (a.is_null() || b.is_null()) return int(a.is_null()) - int(b.is_null());
  auto cmp = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  switch (a.kind()) {
    case Value::Kind::Int: return cmp(*a.if_int(), *b.if_int());
    case Value::Kind::Timestamp: return cmp(*a.if_timestamp(), *b.if_timestamp());
    case Value::Kind::Bool: return cmp(*a.if_bool(), *b.if_bool());
    case Value::Kind::Text: {
      // Byte order of UTF-8 is code point order.
      const int c = a.if_text()->compare(*b.if_text());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Value::Kind::Blob: {
      const Bytes& x = *a.if_blob();
      const Bytes& y = *b.if_blob();
      // The key writes the length before the content, so the single byte ff sorts before the two
      // bytes 00 00.
      if (x.size() != y.size()) return cmp(x.size(), y.size());
      return cmp(x, y);
    }
    default: return 0;
  }
}

Value random_value(Value::Kind kind, std::mt19937_64& rng) {
  // About one value in eight is Null whatever the kind, so Nulls meet values and other Nulls in
  // every position.
  if (rng() % 8 == 0) return Value::Null();
  switch (kind) {
    case Value::Kind::Int: {
      // Mix small numbers (many ties and sign changes) with full-range ones.
      const auto n = static_cast<std::int64_t>(rng());
      // The remainder lies between -4 and 4.
      return Value::Int(rng() % 2 ? n : n % 5);
    }
    case Value::Kind::Timestamp:
      // Shifting by 0 to 63 bits spreads the values over all magnitudes and keeps their sign.
      return Value::Timestamp(static_cast<std::int64_t>(rng()) >> (rng() % 64));
    case Value::Kind::Bool: return Value::Bool(rng() % 2);
    case Value::Kind::Text: {
      // No piece holds a NUL, because encode_key would refuse it and the test dereferences its
      // result unchecked. The pieces take one, two or four bytes, and short texts of up to four
      // pieces are often prefixes of one another.
      static const std::string_view pieces[] = {
          "a", "b", "/", "\x01", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80", "z"};
      std::string s;
      const std::size_t n = rng() % 5;
      for (std::size_t i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
      return Value::Text(std::move(s));
    }
    default: {
      Bytes b(rng() % 4);
      // A third of the bytes are ff and the rest are 0, 1 or 2, so equal bytes and both ends of
      // the range are frequent. Zero is allowed here because a blob is delimited by its length.
      for (auto& x : b) x = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0xff : rng() % 3);
      return Value::Blob(std::move(b));
    }
  }
}

TEST(KeyEncodingProperty, ByteOrderEqualsValueOrder) {
  // The fixed seed makes each run produce the same keys, so a failure can be repeated.
  std::mt19937_64 rng(7);
  const Value::Kind kinds[] = {Value::Kind::Int, Value::Kind::Timestamp, Value::Kind::Bool,
                               Value::Kind::Text, Value::Kind::Blob};
  for (int i = 0; i < 20000; ++i) {
    // Composite keys of one to three columns with the same kinds on both sides.
    const std::size_t width = 1 + rng() % 3;
    std::vector<Value> a, b;
    for (std::size_t c = 0; c < width; ++c) {
      // One kind is drawn for both sides, as compare_values looks only at the kind of its first
      // argument.
      const Value::Kind k = kinds[rng() % std::size(kinds)];
      a.push_back(random_value(k, rng));
      // A quarter of the values are copied from the other side. Without such ties the first column
      // would nearly always decide, and later columns would go untested.
      b.push_back(rng() % 4 == 0 ? a.back() : random_value(k, rng));
    }
    int want = 0;
    // The first column that differs decides. The bytes agree with this only if each encoded value
    // marks its own end, so that a shorter text is not compared with the bytes of the next column.
    for (std::size_t c = 0; c < width && want == 0; ++c) want = compare_values(a[c], b[c]);
    const Bytes ka = *encode_key(a);
    const Bytes kb = *encode_key(b);
    const int got = ka < kb ? -1 : (kb < ka ? 1 : 0);
    ASSERT_EQ(got, want) << to_hex(ka) << " vs " << to_hex(kb);
  }
}

}  // namespace
}  // namespace ruvel

/*
 * Pins the byte form of the record encoding: SerialWriter calls are compared with literal hex, and
 * SerialReader then reads the same bytes back. The stream carries no field types, so reads must
 * follow the order of the writes, and expect_end comes last to catch bytes left over. Failing
 * input is tested through the reader's error state: a refused read returns a zero or empty value,
 * so the tests look at ok() and error() to tell failure from a real zero. The last test covers the
 * UTF-8 check on its own.
 */
#include "ruvel/serial.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <set>

#include "test_util.h"

namespace ruvel {
namespace {

using Kind = SerialError::Kind;

TEST(SerialVarint, EncodesLeb128) {
  struct Case {
    std::uint64_t value;
    std::string_view bytes;
  };
  // Seven bits go into each byte, lowest first, and the high bit says that another byte follows.
  // 300 is 2 * 128 + 44, so the first byte is 0x2c with the high bit set, ac, and the second is
  // 02. The values 127, 128 and 16384 sit where the length changes.
  const Case cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "80 01"},
      {300, "ac 02"},
      {16384, "80 80 01"},
      {0xffffffffu, "ff ff ff ff 0f"},
      {std::numeric_limits<std::uint64_t>::max(), "ff ff ff ff ff ff ff ff ff 01"},
  };
  for (const Case& c : cases) {
    SerialWriter w;
    w.u64(c.value);
    // Both sides pass through to_hex, so spacing in the table does not matter and a mismatch
    // prints as readable hex.
    EXPECT_EQ(to_hex(w.data()), to_hex(hex(c.bytes))) << c.value;
    SerialReader r(w.data());
    EXPECT_EQ(r.u64(), c.value);
    // Unread bytes count as an error here, so the ok() below also proves that the value used up
    // the whole encoding.
    r.expect_end();
    EXPECT_TRUE(r.ok());
  }
}

TEST(SerialVarint, RefusesOverlongAndTruncated) {
  struct Case {
    std::string_view bytes;
    bool wide;  // u64 or u32
    Kind want;
  };
  // Nine bytes carry 63 bits of a u64, so the tenth may add just bit 63: 02 there would be bit 64,
  // and 81 asks for an eleventh byte. For a u32, four bytes carry 28 bits, so the fifth may be at
  // most 0f; 10 would be bit 32. Input that stops while the high bit still promises a byte is
  // UnexpectedEnd instead.
  const Case cases[] = {
      {"", true, Kind::UnexpectedEnd},
      {"80", true, Kind::UnexpectedEnd},
      {"ff ff ff ff ff ff ff ff ff", true, Kind::UnexpectedEnd},
      {"ff ff ff ff ff ff ff ff ff 02", true, Kind::BadVarint},
      {"ff ff ff ff ff ff ff ff ff 81 00", true, Kind::BadVarint},
      {"ff ff ff ff 10", false, Kind::BadVarint},
      {"ff ff ff ff 8f 00", false, Kind::BadVarint},
      {"80 80 80 80", false, Kind::UnexpectedEnd},
  };
  for (const Case& c : cases) {
    const Bytes in = hex(c.bytes);
    SerialReader r(in);
    if (c.wide) {
      EXPECT_EQ(r.u64(), 0u);
    } else {
      EXPECT_EQ(r.u32(), 0u);
    }
    // Fatal on purpose: the next line dereferences error(), which needs a failed reader.
    ASSERT_FALSE(r.ok()) << c.bytes;
    EXPECT_EQ(r.error()->kind, c.want) << c.bytes;
  }
  // The largest allowed last bytes are accepted; a non-minimal form is read as its value.
  const Bytes u32max = hex("ff ff ff ff 0f");
  SerialReader r32(u32max);
  EXPECT_EQ(r32.u32(), 0xffffffffu);
  const Bytes padded = hex("80 00");
  SerialReader rp(padded);
  EXPECT_EQ(rp.u64(), 0u);
  EXPECT_TRUE(rp.ok());
}

TEST(SerialRecord, RoundTripsEveryFieldType) {
  // u8 is one raw byte, so fe stands alone, while u32 and u64 are varints: 70000 becomes f0 a2 04.
  // Bit 40 is bit 5 of the sixth group, which gives five 80 bytes and then 20. Text and bytes are
  // a length followed by the content, so the two-character text takes length 03.
  SerialWriter w;
  w.u8(0xfe);
  w.u32(70000);
  w.u64(1ull << 40);
  w.boolean(true);
  w.boolean(false);
  w.text("h\xc3\xa9");
  w.bytes(hex("00 ff"));
  w.count(2);
  w.variant(3);
  w.option(false);
  w.option(true);
  w.u64(9);
  EXPECT_EQ(to_hex(w.data()),
            "fe f0 a2 04 80 80 80 80 80 20 01 00 03 68 c3 a9 02 00 ff 02 03 00 01 09");

  SerialReader r(w.data());
  EXPECT_EQ(r.u8(), 0xfe);
  EXPECT_EQ(r.u32(), 70000u);
  EXPECT_EQ(r.u64(), 1ull << 40);
  EXPECT_TRUE(r.boolean());
  EXPECT_FALSE(r.boolean());
  EXPECT_EQ(r.text(), "h\xc3\xa9");
  EXPECT_EQ(to_hex(r.bytes()), "00 ff");
  EXPECT_EQ(r.count(), 2u);
  // The argument is the number of variants, so 4 admits 0 to 3 and this reads the highest index
  // allowed.
  EXPECT_EQ(r.variant(4), 3u);
  EXPECT_FALSE(r.option());
  EXPECT_TRUE(r.option());
  EXPECT_EQ(r.u64(), 9u);
  r.expect_end();
  EXPECT_TRUE(r.ok());
}

// Nested records the way the Raft storage writes them: an optional log id, an enumeration, a
// sequence of sets and a map.
TEST(SerialRecord, NestedSequencesOptionsAndMaps) {
  struct LogId {
    std::uint64_t term, node, index;
  };
  const auto write_log_id = [](SerialWriter& w, const LogId& id) {
    w.u64(id.term);
    w.u64(id.node);
    w.u64(id.index);
  };
  const std::vector<std::set<std::uint64_t>> configs{{1}};
  const std::map<std::uint64_t, std::string> nodes{{1, "127.0.0.1:7000"}};

  SerialWriter w;
  // A present value is the tag 01 followed by its fields, here 01 02 01 ac 02; an absent one is
  // the single byte 00 and the callback writes nothing.
  w.opt(std::optional<LogId>{LogId{2, 1, 300}}, write_log_id);
  w.opt(std::optional<LogId>{}, write_log_id);
  write_log_id(w, LogId{1, 1, 1});
  w.variant(2);
  // A sequence is its element count followed by the elements, so one set holding the id 1 gives 01
  // 01 01: outer count, inner count, id.
  w.seq(configs, [](SerialWriter& out, const std::set<std::uint64_t>& ids) {
    out.seq(ids, [](SerialWriter& o, std::uint64_t id) { o.u64(id); });
  });
  w.seq(nodes, [](SerialWriter& out, const auto& entry) {
    out.u64(entry.first);
    out.text(entry.second);
  });
  // Unlike u64 this takes a fixed eight bytes, most significant first, so 300 ends in 01 2c.
  w.be_u64(300);
  EXPECT_EQ(
      to_hex(w.data()),
      to_hex(hex("01 02 01 ac 02 | 00 | 01 01 01 02 01 01 01 01 01 0e 31 32 37 2e 30 2e 30 2e "
                 "31 3a 37 30 30 30 | 00 00 00 00 00 00 01 2c")));

  SerialReader r(w.data());
  const auto read_log_id = [](SerialReader& in) {
    LogId id{};
    id.term = in.u64();
    id.node = in.u64();
    id.index = in.u64();
    return id;
  };
  const auto some = r.opt(read_log_id);
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(some->index, 300u);
  EXPECT_FALSE(r.opt(read_log_id).has_value());
  EXPECT_EQ(read_log_id(r).term, 1u);
  EXPECT_EQ(r.variant(3), 2u);
  // Sets and maps have no form of their own in the stream, so they read back as vectors of
  // elements and of pairs.
  const auto sets =
      r.seq([](SerialReader& in) { return in.seq([](SerialReader& i) { return i.u64(); }); });
  EXPECT_EQ(sets, (std::vector<std::vector<std::uint64_t>>{{1}}));
  const auto pairs = r.seq([](SerialReader& in) {
    // The id is read in its own statement because C++ leaves the order of constructor arguments
    // open; reading both inside the pair's parentheses could take the text first.
    const std::uint64_t id = in.u64();
    return std::pair<std::uint64_t, std::string>(id, std::string(in.text()));
  });
  EXPECT_EQ(pairs, (std::vector<std::pair<std::uint64_t, std::string>>{{1, "127.0.0.1:7000"}}));
  EXPECT_EQ(r.be_u64(), 300u);
  r.expect_end();
  EXPECT_TRUE(r.ok());

  // A cut inside a sequence element stops the sequence with the error.
  const Bytes cut = hex("02 01 80");
  SerialReader rc(cut);
  (void)rc.seq([](SerialReader& in) { return in.u64(); });
  ASSERT_FALSE(rc.ok());
  EXPECT_EQ(rc.error()->kind, Kind::UnexpectedEnd);
  const Bytes short_be = hex("00 01");
  SerialReader rb(short_be);
  EXPECT_EQ(rb.be_u64(), 0u);
  EXPECT_FALSE(rb.ok());
}

TEST(SerialReader, RefusesMalformedValues) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    int read;  // 0 bool, 1 text, 2 bytes, 3 variant(4), 4 option, 5 count, 6 u8, 7 expect_end
    SerialError want;
    std::string_view text;
  };
  // The whole error is compared, with the offending number where there is one. A count of 5 with
  // four bytes left is refused up front, and the huge length must fail without an attempt to take
  // that many bytes. The variant 80 80 80 80 10 is 2^32, so it fails as a varint before its range
  // is looked at.
  const Case cases[] = {
      {"bool 2", "02", 0, {Kind::BadBool, 2}, "invalid boolean byte 2"},
      {"bool empty", "", 0, {Kind::UnexpectedEnd}, "unexpected end of input"},
      {"text not utf8", "02 c3 28", 1, {Kind::BadUtf8}, "invalid UTF-8 in text"},
      {"text surrogate", "03 ed a0 80", 1, {Kind::BadUtf8}, "invalid UTF-8 in text"},
      {"text overlong", "02 c0 80", 1, {Kind::BadUtf8}, "invalid UTF-8 in text"},
      {"text short", "05 61 62", 1, {Kind::UnexpectedEnd}, "unexpected end of input"},
      {"bytes huge length",
       "ff ff ff ff ff ff ff ff ff 01",
       2,
       {Kind::UnexpectedEnd},
       "unexpected end of input"},
      {"variant too big", "04", 3, {Kind::BadEnum, 4}, "invalid enum variant index 4"},
      {"variant past u32", "80 80 80 80 10", 3, {Kind::BadVarint}, "invalid varint"},
      {"option 2", "02", 4, {Kind::BadOption, 2}, "invalid option tag 2"},
      {"count beyond input", "05 00 00 00 00", 5, {Kind::UnexpectedEnd}, "unexpected end of input"},
      {"u8 empty", "", 6, {Kind::UnexpectedEnd}, "unexpected end of input"},
      {"trailing", "00 00", 7, {Kind::TrailingBytes, 2}, "2 trailing bytes after value"},
  };
  for (const Case& c : cases) {
    const Bytes in = hex(c.bytes);
    SerialReader r(in);
    switch (c.read) {
      case 0: EXPECT_FALSE(r.boolean()); break;
      case 1: EXPECT_EQ(r.text(), ""); break;
      case 2: EXPECT_TRUE(r.bytes().empty()); break;
      case 3: EXPECT_EQ(r.variant(4), 0u); break;
      case 4: EXPECT_FALSE(r.option()); break;
      case 5: EXPECT_EQ(r.count(), 0u); break;
      case 6: EXPECT_EQ(r.u8(), 0u); break;
      // Nothing is read first, so both bytes of the input are reported as trailing.
      default: r.expect_end(); break;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(*r.error(), c.want) << c.name;
    EXPECT_EQ(r.error()->to_string(), c.text) << c.name;
  }
}

TEST(SerialReader, FirstErrorSticksAndLaterReadsConsumeNothing) {
  // The first byte fails as a boolean. The bytes after it would make a valid u64, so the zero and
  // the empty text below can come only from the sticky error.
  const Bytes in = hex("02 05 61");
  SerialReader r(in);
  EXPECT_FALSE(r.boolean());
  const std::size_t at = r.position();
  EXPECT_EQ(r.u64(), 0u);
  EXPECT_EQ(r.text(), "");
  EXPECT_EQ(r.position(), at);
  EXPECT_EQ(r.error()->kind, Kind::BadBool);
}

TEST(SerialReader, CountHonoursElementSize) {
  const Bytes in = hex("03 00 00 00 00 00 00");  // count 3, six bytes follow
  SerialReader ok_reader(in);
  // The argument is the least size of one element: 3 * 2 = 6 just fits the six bytes left, while 3
  // * 3 = 9 below does not.
  EXPECT_EQ(ok_reader.count(2), 3u);
  SerialReader too_many(in);
  EXPECT_EQ(too_many.count(3), 0u);
  EXPECT_EQ(too_many.error()->kind, Kind::UnexpectedEnd);
}

TEST(Utf8, AcceptsWellFormedOnly) {
  // f4 8f bf bf is U+10FFFF, the last code point; the bad list has its successor, f4 90 80 80. The
  // explicit length 3 keeps the text after the NUL, which a plain literal would lose.
  const std::string_view good[] = {"",
                                   "abc",
                                   "\xc3\xa9",
                                   "\xe2\x82\xac",
                                   "\xf0\x9f\x98\x80",
                                   "\xf4\x8f\xbf\xbf",
                                   std::string_view("a\0b", 3)};
  // Covers a lone continuation byte, cut sequences, overlong forms such as c1 bf for 7f, the
  // surrogate ed a0 80, and the bytes f5 and ff, which never occur in UTF-8.
  const std::string_view bad[] = {"\x80",
                                  "\xc3",
                                  "\xc1\xbf",
                                  "\xe0\x80\x80",
                                  "\xed\xa0\x80",
                                  "\xf4\x90\x80\x80",
                                  "\xf5\x80\x80\x80",
                                  "\xe2\x82",
                                  "\xff"};
  for (auto s : good) EXPECT_TRUE(is_utf8(s)) << to_hex(as_bytes(s));
  for (auto s : bad) EXPECT_FALSE(is_utf8(s)) << to_hex(as_bytes(s));
}

}  // namespace
}  // namespace ruvel

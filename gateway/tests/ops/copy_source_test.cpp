/*
 * Pins how a copy source header and its range header are parsed, how a part copy settles on its
 * byte range, and what the error answers look like. The parsing tests run tables through direct
 * calls and compare the whole optional or expected value, so a refused input cannot pass as a
 * default. The answer test looks at the response and at the log events written while it was built.
 */
#include "ops/copy_source.h"

#include "base/log.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorv::gw {
namespace {

// The rows fix the order of steps: slashes before the bucket go, a raw ? cuts off the rest, the
// next slash ends the bucket, and the key alone is percent-decoded. Hence %3F ends up in the key
// as ?, and b%2Fx stays escaped as a bucket name.
TEST(CopySource, ParsesBucketAndDecodedKey) {
  struct Case {
    std::string header;
    std::optional<CopySource> want;
  };
  // An incomplete or non-hex escape stays as written, while %FF decodes to invalid UTF-8 and
  // becomes U+FFFD, bytes EF BF BD. Raw bytes are judged more strictly: tab passes, but DEL, NUL
  // and non-ASCII bytes refuse the header. The NUL row gives its length because the literal would
  // otherwise end at b/k.
  const std::vector<Case> cases = {
      {"b/k", CopySource{"b", "k"}},
      {"/b/k", CopySource{"b", "k"}},
      {"///b/k?versionId=3", CopySource{"b", "k"}},
      {"b/k?", CopySource{"b", "k"}},
      {"b/dir%2Fa%20b.txt", CopySource{"b", "dir/a b.txt"}},
      {"b%2Fx/k", CopySource{"b%2Fx", "k"}},
      {"b/a+b", CopySource{"b", "a+b"}},
      {"b/a%zz%4", CopySource{"b", "a%zz%4"}},
      {"b/%FFx", CopySource{"b", "\xEF\xBF\xBDx"}},
      {"b/k%3Fv", CopySource{"b", "k?v"}},
      {"b//k", CopySource{"b", "/k"}},
      {"b/a\tb", CopySource{"b", "a\tb"}},
      {"b", std::nullopt},
      {"b/", std::nullopt},
      {"/k", std::nullopt},
      {"", std::nullopt},
      {"///", std::nullopt},
      {"?b/k", std::nullopt},
      {"b/?versionId=1", std::nullopt},
      {"b/k\x7f", std::nullopt},
      {"b/k\xC3\xA9", std::nullopt},
      {std::string("b/k\0", 4), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_copy_source(c.header), c.want) << c.header;
}

// Both ends are inclusive. The last is clamped to size - 1, so 0-999999 of 100 bytes gives 0-99;
// the first is not, so 100-100 is refused.
TEST(CopySource, RangeAgainstSize) {
  struct Case {
    std::string header;
    std::uint64_t size;
    std::optional<ByteRange> want;
  };
  // Both numbers are required, so 5- and -5 are refused. 18446744073709551615 is the largest
  // 64-bit value and is clamped to 9; one more overflows and is refused, not wrapped to 0.
  const std::vector<Case> cases = {
      {"bytes=0-0", 100, ByteRange{0, 0}},
      {"bytes=0-999999", 100, ByteRange{0, 99}},
      {"bytes=99-99", 100, ByteRange{99, 99}},
      {" bytes= 1 - 2 ", 100, ByteRange{1, 2}},
      {"\tbytes=1-2\t", 100, ByteRange{1, 2}},
      {"bytes=+1-+2", 100, ByteRange{1, 2}},
      {"bytes=007-010", 100, ByteRange{7, 10}},
      {"bytes=0-18446744073709551615", 10, ByteRange{0, 9}},
      {"bytes=100-100", 100, std::nullopt},
      {"bytes=5-2", 100, std::nullopt},
      {"bytes=5-", 100, std::nullopt},
      {"bytes=-5", 100, std::nullopt},
      {"bytes 0-1", 100, std::nullopt},
      {"bytes =0-1", 100, std::nullopt},
      {"Bytes=0-1", 100, std::nullopt},
      {"bytes=0", 100, std::nullopt},
      {"bytes=0-1-2", 100, std::nullopt},
      {"bytes=0-1,3-4", 100, std::nullopt},
      {"bytes=-1-2", 100, std::nullopt},
      {"bytes=0x1-2", 100, std::nullopt},
      {"bytes=0-18446744073709551616", 100, std::nullopt},
      {"bytes=0-0", 0, std::nullopt},
      {"", 100, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_copy_source_range(c.header, c.size), c.want) << c.header;
}

// Three outcomes stay apart: a range, an expected holding an empty optional when there is nothing
// to copy, and the Malformed error.
TEST(CopySource, PartCopyRange) {
  using Result = std::expected<std::optional<ByteRange>, CopyRangeError>;
  const Result malformed = std::unexpected(CopyRangeError::Malformed);
  struct Case {
    std::optional<std::string> header;
    std::int64_t size;
    Result want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 100, ByteRange{0, 99}},
      {std::nullopt, 1, ByteRange{0, 0}},
      {std::nullopt, 0, std::optional<ByteRange>{}},  // empty source: empty part
      {std::nullopt, -7, std::optional<ByteRange>{}},
      {"bytes=0-0", 0, malformed},                    // any range of an empty source
      {"bytes=10-19", 100, ByteRange{10, 19}},
      {"bytes=10-", 100, malformed},
      {"bytes=10-19\xC3\xA9", 100, ByteRange{0, 99}},  // unreadable header counts as absent
      {"", 100, malformed},
  };
  for (const Case& c : cases) {
    // Keeps an absent header apart from an empty one: the first copies the whole source, the
    // second is malformed. The view borrows the row's string, which outlives the call.
    const auto header = c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
    EXPECT_EQ(part_copy_range(header, c.size), c.want) << c.header.value_or("(absent)") << " size " << c.size;
  }
}

TEST(CopySource, Answers) {
  struct Case {
    const char* name;
    std::function<Response()> answer;
    int status;
    std::string_view code_and_message;
    std::optional<std::string_view> event;  // ERROR event carrying the error text
  };
  const std::vector<Case> cases = {
      {"malformed source", malformed_copy_source, 400,
       "<Code>InvalidArgument</Code><Message>malformed x-amz-copy-source</Message>", {}},
      {"malformed range", malformed_copy_source_range, 400,
       "<Code>InvalidArgument</Code><Message>malformed x-amz-copy-source-range</Message>", {}},
      {"not found", copy_source_not_found, 404, "<Code>NoSuchKey</Code><Message>the copy source does not exist</Message>",
       {}},
      {"lookup failed", [] { return copy_source_lookup_failed("boom"); }, 500,
       "<Code>InternalError</Code><Message>copy source lookup failed</Message>", "copy source lookup failed"},
      {"read failed", [] { return copy_source_read_failed("boom"); }, 500,
       "<Code>InternalError</Code><Message>failed to read copy source</Message>", "copy source read failed"},
      {"data missing", copy_source_data_missing, 500,
       "<Code>InternalError</Code><Message>copy source data is missing</Message>", {}},
  };
  for (const Case& c : cases) {
    log::Capture cap;
    const Response r = c.answer();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_NE(r.body.find(c.code_and_message), std::string::npos) << c.name << ": " << r.body;
    // Counts all captured events, so a row without an expected event must log nothing.
    EXPECT_EQ(cap.events().size(), c.event ? 1u : 0u) << c.name;
    if (c.event) {
      const auto events = cap.find(*c.event);
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0].level, log::Level::error);
      EXPECT_EQ(events[0].field("error"), "boom");
    }
  }
}

}  // namespace
}  // namespace quorv::gw

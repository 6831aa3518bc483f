/*
 * Checks how a Range header value and an object size become one of three outcomes: the whole
 * object, an inclusive byte span, or unsatisfiable. Tables pin the grammar and the empty object. A
 * seeded loop then parses random headers and hands each partial span to the blob slicer, so parser
 * and slicer must agree on the bounds.
 */
#include "gateway/ops/range.h"

#include "gateway/blob/spans.h"

#include <gtest/gtest.h>

#include <random>

namespace quorv::gw {
namespace {

using Kind = RangeOutcome::Kind;

RangeOutcome whole() { return {}; }
RangeOutcome unsat() { return {Kind::Unsatisfiable}; }
// Both ends are inclusive: part(0, 9) is all of a ten-byte object.
RangeOutcome part(std::uint64_t s, std::uint64_t e) { return {Kind::Partial, s, e}; }

TEST(ParseRange, TenByteObject) {
  // A suffix counts back from the end: -3 of 10 bytes gives 7 to 9, and -20 is clamped to the
  // start. Only the first range of a list is used. A start at or past the size is unsatisfiable,
  // even 2^64 - 1, but 2^64 does not fit 64 bits, so that header is ignored.
  const std::pair<std::optional<std::string_view>, RangeOutcome> cases[] = {
      {std::nullopt, whole()},
      {"bytes=0-", part(0, 9)},
      {"bytes=-3", part(7, 9)},
      {"bytes=-20", part(0, 9)},
      {"bytes=5-100", part(5, 9)},
      {"bytes=3-3", part(3, 3)},
      {"bytes=+2-+4", part(2, 4)},
      {"  bytes=1-2  ", part(1, 2)},
      {"bytes= 1-2 ,junk", part(1, 2)},
      {"bytes=0-1,5-6", part(0, 1)},
      {"bytes=10-", unsat()},
      {"bytes=10-20", unsat()},
      {"bytes=-0", unsat()},
      {"bytes=5-3", unsat()},
      {"bytes=18446744073709551615-", unsat()},
      // Ignored: the whole object.
      {"bytes=a-", whole()},
      {"bytes=1 -2", whole()},
      {"bytes=1- 2", whole()},
      {"items=0-1", whole()},
      {"Bytes=0-1", whole()},
      {"bytes=", whole()},
      {"bytes=5", whole()},
      {"bytes=-", whole()},
      {"bytes=--3", whole()},
      {"bytes=-1-2", whole()},
      {"bytes=0-18446744073709551616", whole()},
      {"bytes=0-1\x01", whole()},
      {"bytes=0-1\xC3\xA9", whole()},
  };
  for (const auto& [header, want] : cases) {
    EXPECT_EQ(parse_range(header, 10), want) << header.value_or("<none>");
  }
}

TEST(ParseRange, EmptyObject) {
  // With no byte to serve, even 0-0 and -1 are unsatisfiable; a missing or malformed header still
  // yields the whole, empty object.
  for (std::string_view h : {"bytes=0-", "bytes=0-0", "bytes=-1", "bytes=-0", "bytes=5-"}) {
    EXPECT_EQ(parse_range(h, 0), unsat()) << h;
  }
  EXPECT_EQ(parse_range(std::nullopt, 0), whole());
  EXPECT_EQ(parse_range("bytes=a-", 0), whole());
}

TEST(ParseRange, ContentRangeTexts) {
  EXPECT_EQ(content_range(0, 9, 10), "bytes 0-9/10");
  EXPECT_EQ(content_range(7, 9, 10), "bytes 7-9/10");
  EXPECT_EQ(unsatisfiable_content_range(10), "bytes */10");
  EXPECT_EQ(unsatisfiable_content_range(0), "bytes */0");
}

// Whatever the header, a partial range lies inside the object and its blob slices cover exactly
// its bytes, in order.
TEST(ParseRange, SeededInvariants) {
  std::mt19937_64 rng(7);
  const std::string_view pieces[] = {"bytes=", "-", ",", " ", "0", "1", "9", "+", "18446744073709551615", "a", "\t"};
  for (int i = 0; i < 20000; ++i) {
    std::string header;
    const int n = std::uniform_int_distribution<int>(0, 8)(rng);
    for (int j = 0; j < n; ++j) header += pieces[rng() % std::size(pieces)];
    const std::uint64_t size = std::uniform_int_distribution<std::uint64_t>(0, 40)(rng);
    const RangeOutcome r = parse_range(header, size);
    if (r.kind != RangeOutcome::Kind::Partial) continue;
    ASSERT_LE(r.start, r.end) << header;
    ASSERT_LT(r.end, size) << header;

    // Stripes of 7 bytes: the slices must tile [start, end].
    std::vector<std::uint64_t> lens;
    for (std::uint64_t left = size; left > 0; left -= std::min<std::uint64_t>(left, 7)) lens.push_back(std::min<std::uint64_t>(left, 7));
    std::uint64_t covered = r.start;
    for (const BlobSlice& s : blobs_in_span(lens, size, r.start, r.end)) {
      const std::uint64_t blob_start = s.index * 7;
      // The limit counts from the start of the blob, not from skip, and is capped at the blob's
      // length. For bytes 5 to 8 of 17, blob 0 moves covered from 5 to 7 and blob 1 stops at
      // offset 2, which leaves covered at 9, the end plus one.
      const std::uint64_t stop = std::min(lens[s.index], s.limit);
      ASSERT_EQ(blob_start + s.skip, covered) << header;
      covered = blob_start + stop;
    }
    ASSERT_EQ(covered, r.end + 1) << header;
  }
}

}  // namespace
}  // namespace quorv::gw

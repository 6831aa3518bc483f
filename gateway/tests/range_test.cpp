/*
 * Follows a Range header from text to bytes. parse_range yields the whole object, an inclusive
 * partial interval or an unsatisfiable result; blobs_in_span turns an interval into one slice per
 * overlapping blob; slice_piece cuts a slice out of the blob's real data. Tables fix the single
 * cases, and a seeded random run feeds the first stage into the second to check that the slices
 * leave no gap or overlap.
 */
#include "gateway/blob/spans.h"
#include "gateway/ops/range.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <numeric>
#include <random>

namespace quorv::gw {
namespace {

using Kind = RangeOutcome::Kind;

// The default outcome stands for the whole object, the result both for an absent header and for
// one that is ignored as malformed.
RangeOutcome whole() { return {}; }
RangeOutcome unsat() { return {Kind::Unsatisfiable}; }
RangeOutcome part(std::uint64_t s, std::uint64_t e) { return {Kind::Partial, s, e}; }

TEST(ParseRange, TenByteObject) {
  // Both ends are inclusive and cut to the object: "-3" of ten bytes gives 10 - 3 = 7 to 9, and
  // "-20" starts at 0. Only the first range of a list counts, so junk after the comma does no
  // harm. Spaces are dropped around a range but not beside its dash. 2^64 - 1 still parses and is
  // unsatisfiable, while 2^64 does not parse and is ignored.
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
  // With no bytes to serve, every well-formed range here is unsatisfiable, suffixes included; a
  // malformed one is still ignored.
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

constexpr std::uint64_t kStripe = 16ull << 20;

TEST(BlobsInSpan, StripedObject) {
  // Two full stripes and a 100-byte tail.
  const std::array<std::uint64_t, 3> lens = {kStripe, kStripe, 100};
  // The 64-bit initial value sets the type of the sum; a plain 0 would make accumulate add in int.
  const std::uint64_t size = std::accumulate(lens.begin(), lens.end(), std::uint64_t{0});
  struct Case {
    std::string_view name;
    std::uint64_t start, end;
    std::vector<BlobSlice> want;
  };
  // A slice is {index, skip, limit}, where limit is the exclusive end counted from that blob's
  // start and is not cut to the blob's length. Across the boundary the span ends before kStripe +
  // 2, so the first limit is kStripe + 2 and the second is 2.
  const Case cases[] = {
      {"whole", 0, size - 1, {{0, 0, size}, {1, 0, size - kStripe}, {2, 0, 100}}},
      {"inside the second stripe", kStripe + 10, kStripe + 19, {{1, 10, 20}}},
      {"first byte of the second", kStripe, kStripe, {{1, 0, 1}}},
      {"last byte of the first", kStripe - 1, kStripe - 1, {{0, kStripe - 1, kStripe}}},
      {"across a boundary", kStripe - 2, kStripe + 1, {{0, kStripe - 2, kStripe + 2}, {1, 0, 2}}},
      {"tail only", size - 3, size - 1, {{2, 97, 100}}},
  };
  for (const auto& c : cases) EXPECT_EQ(blobs_in_span(lens, size, c.start, c.end), c.want) << c.name;
}

TEST(BlobsInSpan, EmptyObjectReadsNothing) {
  const std::array<std::uint64_t, 1> lens = {0};
  // As an inclusive interval 0 to 0 would name one byte, so size 0 has to be honoured on its own.
  EXPECT_TRUE(blobs_in_span(lens, 0, 0, 0).empty());
  EXPECT_TRUE(blobs_in_span({}, 0, 0, 0).empty());
}

TEST(BlobsInSpan, CorruptLengthsDoNotWrap) {
  // A manifest whose lengths overflow 64 bits must not wrap around and revisit offset 0.
  constexpr auto kU = std::numeric_limits<std::uint64_t>::max();
  // In 64 bits kU - 5 + 10 wraps to 4, which would place the third blob inside the span 0 to 19.
  const std::array<std::uint64_t, 3> lens = {kU - 5, 10, 10};
  const auto slices = blobs_in_span(lens, 20, 0, 19);
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(slices[0], (BlobSlice{0, 0, 20}));
}

TEST(SlicePiece, CutsToSpanAndActualLength) {
  const std::array<std::uint8_t, 10> blob = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Copies the piece into a vector so that it can be compared with ==. Limit is a position and not
  // a count: {0, 2, 5} gives bytes 2, 3 and 4.
  const auto piece = [&](BlobSlice s) {
    auto p = slice_piece(blob, s);
    return std::vector<std::uint8_t>(p.begin(), p.end());
  };
  EXPECT_EQ(piece({0, 2, 5}), (std::vector<std::uint8_t>{2, 3, 4}));
  EXPECT_EQ(piece({0, 0, 100}), std::vector<std::uint8_t>(blob.begin(), blob.end()));  // blob shorter than claimed
  EXPECT_TRUE(piece({0, 12, 20}).empty());
  EXPECT_TRUE(piece({0, 5, 5}).empty());
}

}  // namespace
}  // namespace quorv::gw

namespace quorv::gw {
namespace {

// Whatever the header, a partial range lies inside the object and its blob slices cover exactly
// its bytes, in order.
TEST(ParseRange, SeededInvariants) {
  std::mt19937_64 rng(7);
  const std::string_view pieces[] = {"bytes=", "-", ",", " ", "0", "1", "9", "+", "18446744073709551615", "a", "\t"};
  for (int i = 0; i < 20000; ++i) {
    std::string header;
    const int n = std::uniform_int_distribution<int>(0, 8)(rng);
    // Joining fragments of real headers reaches partial ranges far more often than random bytes
    // would.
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
      // Limit may lie beyond the blob, so the slice stops at whichever comes first. For size 16
      // and range 5 to 15 the blobs are 7, 7 and 2 bytes, and covered moves 5, 7, 14, 16, ending
      // at 15 + 1.
      const std::uint64_t stop = std::min(lens[s.index], s.limit);
      ASSERT_EQ(blob_start + s.skip, covered) << header;
      covered = blob_start + stop;
    }
    ASSERT_EQ(covered, r.end + 1) << header;
  }
}

}  // namespace
}  // namespace quorv::gw

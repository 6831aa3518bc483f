/*
 * Pins down how an inclusive byte range of an object becomes half-open slices of its blobs, and
 * how one slice then cuts the bytes a blob really has. The two steps share the work: the first
 * places each blob by the listed lengths, and the second trims a slice that reaches past the
 * blob's data. Empty objects and absurd lengths are covered as well.
 */
#include "gateway/blob/spans.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <numeric>

namespace quorv::gw {
namespace {

constexpr std::uint64_t kStripe = 16ull << 20;

TEST(BlobsInSpan, StripedObject) {
  // Two full stripes and a 100-byte tail.
  const std::array<std::uint64_t, 3> lens = {kStripe, kStripe, 100};
  const std::uint64_t size = std::accumulate(lens.begin(), lens.end(), std::uint64_t{0});
  struct Case {
    std::string_view name;
    std::uint64_t start, end;
    std::vector<BlobSlice> want;
  };
  // A slice's end is counted from its blob's start and is not cut to the blob's length. For the
  // range kStripe - 2 to kStripe + 1, blob 0 gets the end kStripe + 2 although it holds kStripe
  // bytes.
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
  // An inclusive range cannot be empty: 0 to 0 means one byte. The zero size has to decide here.
  EXPECT_TRUE(blobs_in_span(lens, 0, 0, 0).empty());
  EXPECT_TRUE(blobs_in_span({}, 0, 0, 0).empty());
}

TEST(BlobsInSpan, CorruptLengthsDoNotWrap) {
  // A manifest whose lengths overflow 64 bits must not wrap around and revisit offset 0.
  constexpr auto kU = std::numeric_limits<std::uint64_t>::max();
  // In 64 bits, kU - 5 + 10 comes to 4, which would put the third blob inside the range 0 to 19.
  const std::array<std::uint64_t, 3> lens = {kU - 5, 10, 10};
  const auto slices = blobs_in_span(lens, 20, 0, 19);
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(slices[0], (BlobSlice{0, 0, 20}));
}

TEST(SlicePiece, CutsToSpanAndActualLength) {
  const std::array<std::uint8_t, 10> blob = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const auto piece = [&](BlobSlice s) {
    auto p = slice_piece(blob, s);
    return std::vector<std::uint8_t>(p.begin(), p.end());
  };
  EXPECT_EQ(piece({0, 2, 5}), (std::vector<std::uint8_t>{2, 3, 4}));
  EXPECT_EQ(piece({0, 0, 100}), std::vector<std::uint8_t>(blob.begin(), blob.end()));  // blob shorter than claimed
  // A start of 12 lies past all ten bytes, so the start needs a bound as well as the end.
  EXPECT_TRUE(piece({0, 12, 20}).empty());
  EXPECT_TRUE(piece({0, 5, 5}).empty());
}

}  // namespace
}  // namespace quorv::gw

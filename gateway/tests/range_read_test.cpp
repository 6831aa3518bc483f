#include "gateway/range_read.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace quorv::gw {
namespace {

// Reads `range` of an object held as separate blobs through the plan, the way a handler does.
std::string read_through_plan(const std::vector<std::string>& blobs, ByteRange range) {
  std::vector<std::uint64_t> lengths;
  for (const auto& b : blobs) lengths.push_back(b.size());
  std::string out;
  for (const BlobSlice& s : plan_range_read(lengths, range)) out += s.apply(blobs[s.index]);
  return out;
}

TEST(RangeRead, PlansOnlyOverlappingBlobs) {
  const std::vector<std::uint64_t> lengths = {10, 10, 5};
  struct Case {
    ByteRange range;
    std::vector<BlobSlice> want;
  };
  const std::vector<Case> cases = {
      {{0, 0}, {{0, 0, 1}}},
      {{0, 24}, {{0, 0, 25}, {1, 0, 15}, {2, 0, 5}}},
      {{12, 15}, {{1, 2, 6}}},  // inside the second blob: only that one is read
      {{9, 10}, {{0, 9, 11}, {1, 0, 1}}},
      {{10, 19}, {{1, 0, 10}}},
      {{20, 30}, {{2, 0, 11}}},
      {{25, 30}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_range_read(lengths, c.range), c.want) << c.range.first << "-" << c.range.last;
  }
}

TEST(RangeRead, SlicesMatchTheObjectBytes) {
  const std::vector<std::string> blobs = {"0123456789", "abcdefghij", "KLMNO"};
  const std::string whole = blobs[0] + blobs[1] + blobs[2];
  for (std::uint64_t first = 0; first < whole.size(); ++first) {
    for (std::uint64_t last = first; last < whole.size(); ++last) {
      EXPECT_EQ(read_through_plan(blobs, {first, last}), whole.substr(first, last - first + 1))
          << first << "-" << last;
    }
  }
}

TEST(RangeRead, BlobShorterThanRecordedKeepsWhatIsThere) {
  // The manifest says 10 bytes but the blob server returned 4: offsets still follow the manifest.
  const BlobSlice s{0, 2, 8};
  EXPECT_EQ(s.apply("abcd"), "cd");
  EXPECT_EQ(s.apply("a"), "");
  EXPECT_EQ(s.apply(""), "");
  EXPECT_EQ(s.apply("abcdefghijkl"), "cdefgh");
}

TEST(RangeRead, HugeRecordedLengthsDoNotWrap) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::uint64_t> lengths = {max - 1, 10, 10};
  const auto plan = plan_range_read(lengths, {max - 3, max});
  ASSERT_GE(plan.size(), 2u);
  EXPECT_EQ(plan[0], (BlobSlice{0, max - 3, max}));
  EXPECT_EQ(plan[1].index, 1u);
  EXPECT_TRUE(plan_range_read({}, {0, 0}).empty());
}

}  // namespace
}  // namespace quorv::gw

// How object data is cut into stripes, and the forms of its ETag.
#include "gateway/blob/stripes.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace quorv::gw {
namespace {

TEST(StripePlan, Sizes) {
  struct Case {
    std::uint64_t total;
    std::vector<StripeExtent> want;
  };
  // An extent is an offset and a length, not a start and an end. For 3 * kStripeSize - 7 the last
  // one starts at 2 * kStripeSize and is kStripeSize - 7 long.
  const Case cases[] = {
      {0, {}},
      {1, {{0, 1}}},
      {kStripeSize, {{0, kStripeSize}}},
      {kStripeSize + 1, {{0, kStripeSize}, {kStripeSize, 1}}},
      {3 * kStripeSize - 7, {{0, kStripeSize}, {kStripeSize, kStripeSize}, {2 * kStripeSize, kStripeSize - 7}}},
  };
  for (const auto& c : cases) EXPECT_EQ(stripe_plan(c.total), c.want) << c.total;
  // The writer's smaller stripes in tests.
  EXPECT_EQ(stripe_plan(2500, 1000), (std::vector<StripeExtent>{{0, 1000}, {1000, 1000}, {2000, 500}}));
}

TEST(StripePlan, BytesFollowThePlan) {
  // One byte more than a stripe is the smallest input with two extents. The marks 1, 2 and 3 sit
  // on the first stripe's two ends and on the lone byte of the second, so a cut that is off by one
  // shows up.
  std::vector<std::uint8_t> data(kStripeSize + 1);
  data.front() = 1;
  data[kStripeSize - 1] = 2;
  data.back() = 3;
  const auto plan = stripe_plan(data.size());
  ASSERT_EQ(plan.size(), 2u);
  const auto first = stripe_bytes(data, plan[0]);
  const auto second = stripe_bytes(data, plan[1]);
  EXPECT_EQ(first.size(), kStripeSize);
  EXPECT_EQ(first.data(), data.data());  // a view, not a copy
  EXPECT_EQ(first.back(), 2);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second.front(), 3);
}

TEST(Etag, Md5Hex) {
  const auto etag_of = [](std::string_view data) {
    Md5 h;
    h.update(data);
    return etag_hex(h.finish());
  };
  // An empty object still has an ETag, the MD5 of no input.
  EXPECT_EQ(etag_of(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(etag_of("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // The quotes are part of the value, as HTTP requires of an entity tag.
  EXPECT_EQ(quoted_etag("900150983cd24fb0d6963f7d28e17f72"), "\"900150983cd24fb0d6963f7d28e17f72\"");
}

}  // namespace
}  // namespace quorv::gw

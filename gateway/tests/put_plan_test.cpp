/*
 * Pins down the decisions taken on plain values for an upload: how a body is cut into stripes,
 * what its ETag is, how payload and content-type headers are read, and when a bucket quota refuses
 * it. The checks are mostly tables of input and expected result, with no server or state shared
 * between tests. Two pairs work together: stripe extents select the byte views, and the usage
 * accumulator's optional total goes straight into the quota check.
 */
#include "gateway/ops/put_plan.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorv::gw {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(StripePlan, Sizes) {
  struct Case {
    std::uint64_t total;
    std::vector<StripeExtent> want;
  };
  // Extents are {offset, length}. Zero bytes give no extent at all, and an exact multiple gives no
  // empty one at the end; only the last may be short, as in 3 * kStripeSize - 7, whose third
  // stripe holds kStripeSize - 7 bytes.
  const Case cases[] = {
      {0, {}},
      {1, {{0, 1}}},
      {kStripeSize, {{0, kStripeSize}}},
      {kStripeSize + 1, {{0, kStripeSize}, {kStripeSize, 1}}},
      {3 * kStripeSize - 7, {{0, kStripeSize}, {kStripeSize, kStripeSize}, {2 * kStripeSize, kStripeSize - 7}}},
  };
  for (const auto& c : cases) EXPECT_EQ(stripe_plan(c.total), c.want) << c.total;
}

TEST(StripePlan, BytesFollowThePlan) {
  // One byte more than a stripe forces two extents. The marks sit on the first byte, the last byte
  // of stripe one and the only byte of stripe two, so a boundary off by one shows up.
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
  EXPECT_EQ(etag_of({}), "d41d8cd98f00b204e9800998ecf8427e");
  const std::string abc = "abc";
  EXPECT_EQ(etag_of(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())),
            "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(quoted_etag("900150983cd24fb0d6963f7d28e17f72"), "\"900150983cd24fb0d6963f7d28e17f72\"");
}

TEST(PayloadRule, Kinds) {
  // The match is on the prefix with its hyphen and is case-sensitive: "STREAMING-" alone is
  // enough, while "STREAMING" and the lower-case form are not.
  const std::pair<std::optional<std::string_view>, PayloadKind> cases[] = {
      {std::nullopt, PayloadKind::Plain},
      {"UNSIGNED-PAYLOAD", PayloadKind::Plain},
      {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD", PayloadKind::Streaming},
      {"STREAMING-UNSIGNED-PAYLOAD-TRAILER", PayloadKind::Streaming},
      {"STREAMING-", PayloadKind::Streaming},
      {"streaming-aws4-hmac-sha256-payload", PayloadKind::Plain},
      {"STREAMING", PayloadKind::Plain},
      {"STREAMING-\x01", PayloadKind::Plain},  // unreadable counts as absent
      {"STREAMING-\xC3\xA9", PayloadKind::Plain},
  };
  for (auto [header, want] : cases) EXPECT_EQ(payload_kind(header), want) << header.value_or("<none>");
  const Response r = streaming_needs_signature();
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("<Code>InvalidRequest</Code><Message>streaming upload is not supported on the internal "
                        "path</Message>"),
            std::string::npos);
}

TEST(PutContentType, Rules) {
  EXPECT_EQ(put_content_type(std::nullopt), "application/octet-stream");
  EXPECT_EQ(put_content_type("image/png"), "image/png");
  // An empty value is still a present header and is kept; the default replaces only an absent or
  // unreadable one.
  EXPECT_EQ(put_content_type(""), "");
  EXPECT_EQ(put_content_type("text/\xC3\xA9"), "application/octet-stream");
  EXPECT_EQ(put_content_type("text/plain;\tq=1"), "text/plain;\tq=1");
}

TEST(Quota, Limits) {
  struct Case {
    std::string_view name;
    std::optional<std::int64_t> usage;
    std::uint64_t len;
    std::int64_t quota;
    bool exceeded;
  };
  // Reaching the quota is allowed and passing it is not: 60 + 40 fits in 100, 60 + 41 does not.
  // The rows near kMax need the comparison made without signed overflow, and 1 << 63 is already
  // one more than kMax.
  const Case cases[] = {
      {"fits", 60, 40, 100, false},
      {"one over", 60, 41, 100, true},
      {"overwrite counts old size", 50, 51, 100, true},
      {"empty bucket, exact", 0, 100, 100, false},
      {"usage sum overflowed", std::nullopt, 0, kMax, true},
      {"usage + length overflows", kMax - 1, 2, kMax, true},
      {"length beyond signed range", 0, std::uint64_t{1} << 63, kMax, true},
      {"exactly at the top", kMax - 2, 2, kMax, false},
      {"negative rows lower usage", -10, 105, 100, false},
  };
  for (const auto& c : cases) EXPECT_EQ(quota_exceeded(c.usage, c.len, c.quota), c.exceeded) << c.name;

  const Response r = quota_exceeded_response();
  EXPECT_EQ(r.status, 413);
  EXPECT_NE(r.body.find("<Code>QuotaExceeded</Code><Message>bucket storage quota exceeded</Message>"),
            std::string::npos);
}

TEST(Quota, UsageSumOverflowIsSticky) {
  BucketUsage u;
  u.add(10);
  u.add(20);
  EXPECT_EQ(u.total(), 30);
  u.add(kMax);
  EXPECT_EQ(u.total(), std::nullopt);
  u.add(-kMax);  // an overflowed sum is not brought back by later rows
  EXPECT_EQ(u.total(), std::nullopt);
  EXPECT_TRUE(quota_exceeded(u.total(), 0, kMax));
}

}  // namespace
}  // namespace quorv::gw

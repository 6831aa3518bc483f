/*
 * Checks the decision functions behind an upload: the payload kind a header value selects, the
 * content type that is used, and whether a length still fits the quota. Literal values go straight
 * into the functions, with no server or fixture. Two tests also check the status and XML text of
 * the matching refusal.
 */
#include "gateway/ops/put_plan.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorv::gw {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(PayloadRule, Kinds) {
  // The prefix is matched by case and needs its trailing dash, so "STREAMING-" alone is Streaming
  // while "STREAMING" is Plain.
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
  // An empty value is still a value and is kept. The default replaces a missing header or one with
  // bytes outside ASCII; a tab is accepted.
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
  // Reaching the quota exactly is allowed: 60 + 40 fits 100, 60 + 41 does not. A sum too large for
  // the signed type counts as exceeded, so kMax - 1 plus 2 must not wrap to a negative number that
  // would pass.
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

}  // namespace
}  // namespace quorv::gw

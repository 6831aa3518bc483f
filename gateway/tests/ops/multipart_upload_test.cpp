/*
 * Exercises the multipart helpers directly, with no listener, index or client behind them. The
 * refusal decision takes a finished lookup result, so a missing upload or a failed read is passed
 * in as a value instead of being staged. The part number, refusal and id checks share no state and
 * can run in any order. Error answers are matched on both status and XML text, so rewording a
 * message breaks these tests.
 */
#include "ops/multipart_upload.h"

#include "base/log.h"

#include <gtest/gtest.h>

#include <set>

namespace quorv::gw {
namespace {

TEST(MultipartUpload, PartNumberRange) {
  // Values as query_params decodes them: "%2B7" arrives as "+7", a raw "+7" as " 7".
  const std::pair<std::optional<std::string_view>, std::optional<std::int64_t>> cases[] = {
      {"1", 1},          {"10000", 10000},    {"007", 7},           {"+7", 7},
      {" 7", std::nullopt}, {"0", std::nullopt}, {"10001", std::nullopt}, {"-1", std::nullopt},
      {"abc", std::nullopt}, {"7 ", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  // Leading zeros and one plus sign are accepted, while spaces on either side are not. The
  // twenty-digit value does not fit in 64 bits and has to come back as nullopt, not as a wrapped
  // number.
  for (const auto& [value, want] : cases) EXPECT_EQ(parse_part_number(value), want) << value.value_or("(absent)");
  const Response r = bad_part_number();
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("<Code>InvalidArgument</Code><Message>partNumber must be 1..=10000</Message>"),
            std::string::npos);
}

TEST(MultipartUpload, UploadRefusal) {
  const BucketKey target{"b", "k"};
  struct Case {
    const char* name;
    // Holds one of three outcomes: an owner was found, the read worked but the id is unknown
    // (empty optional), or the read itself failed (unexpected with its error text).
    UploadLookup lookup;
    UploadUse use;
    // Empty means no refusal, so the operation goes on.
    std::optional<int> want_status;
  };
  const std::vector<Case> cases = {
      {"part, own upload", UploadOwner{"b", "k"}, UploadUse::Part, std::nullopt},
      {"part, other key", UploadOwner{"b", "a"}, UploadUse::Part, 404},
      {"part, other bucket", UploadOwner{"c", "k"}, UploadUse::Part, 404},
      {"part, key differs by case", UploadOwner{"b", "K"}, UploadUse::Part, 404},
      {"part, unknown", std::optional<UploadOwner>{}, UploadUse::Part, 404},
      {"part, read fails", std::unexpected(std::string("disk on fire")), UploadUse::Part, 500},
      {"complete, own upload", UploadOwner{"b", "k"}, UploadUse::Complete, std::nullopt},
      {"complete, other key", UploadOwner{"b", "a"}, UploadUse::Complete, 404},
      {"complete, unknown", std::optional<UploadOwner>{}, UploadUse::Complete, 404},
      {"abort, own upload", UploadOwner{"b", "k"}, UploadUse::Abort, std::nullopt},
      // Aborting another key's or another bucket's upload must not go on.
      {"abort, other key", UploadOwner{"b", "a"}, UploadUse::Abort, 404},
      {"abort, other bucket", UploadOwner{"x", "k"}, UploadUse::Abort, 404},
      // An unknown id still goes on so that stray part rows are removed; the answer is 204.
      {"abort, unknown", std::optional<UploadOwner>{}, UploadUse::Abort, std::nullopt},
      {"abort, read fails", std::unexpected(std::string("disk on fire")), UploadUse::Abort, 500},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the event count below from including another case's log
    // lines.
    log::Capture cap;
    const auto r = upload_refusal(c.lookup, target, c.use);
    // Has to be fatal: once it holds, a present r implies a present want_status, which the lines
    // below dereference.
    ASSERT_EQ(r.has_value(), c.want_status.has_value()) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->status, *c.want_status) << c.name;
    if (*c.want_status == 404) {
      EXPECT_NE(r->body.find("<Code>NoSuchUpload</Code><Message>the specified multipart upload does not exist"),
                std::string::npos)
          << c.name;
      // A 404 is an ordinary answer and must not be logged as a failed lookup.
      EXPECT_TRUE(cap.find("get_upload failed").empty());
    } else {
      EXPECT_NE(r->body.find("<Code>InternalError</Code><Message>upload lookup failed</Message>"), std::string::npos);
      const auto events = cap.find("get_upload failed");
      // Fatal because events[0] is read next.
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0].level, log::Level::error);
      EXPECT_EQ(events[0].field("error"), "disk on fire");
    }
  }
}

TEST(MultipartUpload, NewUploadIds) {
  // 8-4-4-4-12 lower-case hex, version 4, RFC 4122 variant.
  const auto is_uuid_v4 = [](std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both for a missing dash at these four places and for a dash anywhere else.
      if (dash != (id[i] == '-')) return false;
      if (!dash && !((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
    }
    // Index 14 opens the third group and holds the version digit; index 19 opens the fourth and
    // holds the variant, whose two top bits 10 allow only 8, 9, a or b.
    return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = new_upload_id();
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a repeated id would leave fewer than 100 entries.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace quorv::gw

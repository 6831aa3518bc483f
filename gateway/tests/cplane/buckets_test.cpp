/*
 * Checks how a BucketResolver turns the control plane's answers into bucket lists, existence,
 * quota, management and public-bucket answers. Each test aims a new resolver at a fake control
 * plane, whose state the fixture's constructor loads, then scripts, holds or counts calls to tell
 * fetched answers from remembered ones. A held call stays unanswered until released, which lets
 * tests overlap questions, fill the call cap or abandon a lookup midway.
 */
#include "gateway/cplane/buckets.h"

#include <gtest/gtest.h>

#include "base/async/stoppable.h"
#include "base/log.h"
#include "support/cplane_fixture.h"

namespace quorv::gw {
namespace {

using quorv::testing::CplaneAnswer;
using testing::CplaneTest;

using namespace std::chrono_literals;

constexpr std::string_view kList = "/v1/projects/p1/buckets";

class BucketsTest : public CplaneTest {
 protected:
  // Eleven entries, of which eight are listed: the numeric name, the bare string and the spec that
  // is a string are skipped. Odd values in other fields, such as a fractional time or a negative
  // quota, must not cost a bucket its place.
  BucketsTest() {
    set_state(R"({"projects":{"p1":[
        {"spec":{"name":"logs","createdAt":1700000000,"quotaBytes":1}},
        {"spec":{"name":7}},
        "not an object",
        {"spec":"not an object"},
        {"spec":{"name":"half","createdAt":1.5,"quotaBytes":0}},
        {"spec":{"name":"dup","quotaBytes":5,"platformWriteOnly":false,"managedBy":"ops"}},
        {"spec":{"name":"dup","quotaBytes":6,"platformWriteOnly":true}},
        {"spec":{"name":"managed","managedBy":"","quotaBytes":-4}},
        {"spec":{"name":"stringflag","platformWriteOnly":"true","quotaBytes":"9"}},
        {"spec":{"name":"big","createdAt":18446744073709551615,"quotaBytes":2.0}},
        {"spec":{"name":"twice","name":"renamed","quotaBytes":3}}
      ]},
      "publicBuckets":{"pub":{"project":"p1"},"nullproject":{"project":null}}})");
  }

  std::shared_ptr<BucketResolver> resolver(std::string url) {
    // Nothing here is about time limits: the default ones, which a loaded machine does not reach.
    return *BucketResolver::create(std::move(url), cp->token(), HttpLimits{});
  }
};

TEST_F(BucketsTest, ListIsReadLeniently) {
  auto r = resolver(cp->url());
  auto list = run(r->list("p1"));
  ASSERT_TRUE(list) << list.error().message;
  // A time that is missing, fractional (1.5) or beyond the signed 64-bit range
  // (18446744073709551615) reads as 0. Order and duplicates are kept, and of two name fields in
  // one spec the later wins, giving renamed.
  const std::vector<BucketEntry> want{{"logs", 1700000000}, {"half", 0},    {"dup", 0},     {"dup", 0},
                                      {"managed", 0},       {"stringflag", 0}, {"big", 0}, {"renamed", 0}};
  EXPECT_EQ(*list, want);
  EXPECT_TRUE(run(r->list("unknown"))->empty());
}

TEST_F(BucketsTest, ExistsCachesPositiveAnswersOnly) {
  auto r = resolver(cp->url());
  EXPECT_EQ(run(r->exists("p1", "logs")), true);
  EXPECT_EQ(run(r->exists("p1", "nope")), false);
  EXPECT_EQ(run(r->exists("p1", "nope")), false);
  EXPECT_EQ(run(r->exists("p1", "7")), false);  // a numeric name matches nothing
  // One call for logs, two for nope because a miss is not remembered, and one for 7: 1 + 2 + 1 =
  // 4.
  EXPECT_EQ(cp->count(kList), 4u);
  cp->script(std::string(kList), CplaneAnswer{503, ""});
  EXPECT_EQ(run(r->exists("p1", "logs")), true);  // no request
  EXPECT_EQ(cp->count(kList), 4u);
  // A bucket not yet seen needs a call, and the 503 must surface as an error: false would claim
  // that the bucket does not exist.
  auto err = run(r->exists("p1", "other"));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "cplane bucket list: HTTP 503 Service Unavailable");
}

TEST_F(BucketsTest, FailureTextsPerOperation) {
  auto r = resolver(cp->url());
  auto down = resolver(dead_url());
  // exists wraps a failed call in its own message and keeps the reason as the cause, while
  // quota_bytes below passes the request's own text through.
  auto e1 = run(down->exists("p1", "logs"));
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().message, "listing buckets in p1");
  EXPECT_TRUE(e1.error().cause);
  auto e2 = run(down->quota_bytes("p1", "logs"));
  ASSERT_FALSE(e2);
  EXPECT_TRUE(e2.error().message.starts_with("request to ")) << e2.error().message;

  // Valid JSON, but an object where an array is expected. exists reduces this to a fixed text;
  // is_managed keeps the decoder's.
  cp->script(std::string(kList), CplaneAnswer{200, R"({"spec":{"name":"logs"}})"});
  auto e3 = run(r->exists("p1", "logs"));
  ASSERT_FALSE(e3);
  EXPECT_EQ(e3.error().message, "parsing bucket list");
  auto e4 = run(r->is_managed("p1", "logs"));
  ASSERT_FALSE(e4);
  EXPECT_NE(e4.error().message.find("error decoding response body"), std::string::npos) << e4.error().message;
  cp->script(std::string(kList), CplaneAnswer{404, ""});
  EXPECT_EQ(run(r->quota_bytes("p1", "logs")).error().message, "cplane bucket list: HTTP 404 Not Found");
}

TEST_F(BucketsTest, ListServesLastGoodPerProject) {
  auto r = resolver(cp->url());
  // Primes the copy kept for p1. Without one good list there is nothing to fall back on, as p2
  // shows below.
  ASSERT_TRUE(run(r->list("p1")));
  // Status 200 is not enough: {} holds no list, so it counts as a failure and must not replace the
  // good copy.
  cp->script(std::string(kList), CplaneAnswer{200, "{}"});
  cp->script("/v1/projects/p2/buckets", CplaneAnswer{500, ""});
  log::Capture capture;
  auto stale = run(r->list("p1"));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->size(), 8u);
  const auto warns = capture.find("bucket list from cplane failed; serving last-good");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("error"), "parsing bucket list");
  EXPECT_EQ(warns[0].field("project"), "p1");
  EXPECT_EQ(warns[0].target, "quorv_s3::buckets");
  auto other = run(r->list("p2"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "cplane bucket list: HTTP 500 Internal Server Error");
}

// Only a positive integer counts as a quota: 0, -4, the string "9" and 2.0 all read as none. The
// first entry of a name decides, so dup has 5 and not 6. Its platformWriteOnly of false outranks
// its managedBy, whereas managed has no such flag and counts as managed through managedBy alone.
// The string "true" is not taken as a flag.
TEST_F(BucketsTest, QuotaAndManagement) {
  auto r = resolver(cp->url());
  struct Case {
    std::string_view bucket;
    std::optional<std::int64_t> quota;
    bool managed;
  } cases[] = {
      {"logs", 1, false},      {"half", std::nullopt, false},       {"dup", 5, false},
      {"managed", std::nullopt, true}, {"stringflag", std::nullopt, false}, {"big", std::nullopt, false},
      {"renamed", 3, false},   {"absent", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto q = run(r->quota_bytes("p1", std::string(c.bucket)));
    // The outer result says whether the call worked, the inner optional whether there is a quota,
    // so an absent bucket is a success without one.
    ASSERT_TRUE(q) << c.bucket;
    EXPECT_EQ(*q, c.quota) << c.bucket;
    auto m = run(r->is_managed("p1", std::string(c.bucket)));
    ASSERT_TRUE(m) << c.bucket;
    EXPECT_EQ(*m, c.managed) << c.bucket;
  }
}

// An unreadable body and an unreachable control plane give the same nullopt as a 404, so the
// caller sees no error in these cases.
TEST_F(BucketsTest, PublicBuckets) {
  auto r = resolver(cp->url());
  EXPECT_EQ(run(r->public_project("pub")), "p1");
  EXPECT_EQ(run(r->public_project("nullproject")), std::nullopt);
  EXPECT_EQ(run(r->public_project("private")), std::nullopt);  // 404
  cp->script("/v1/object-storage/public-buckets/broken", CplaneAnswer{200, "{"});
  EXPECT_EQ(run(r->public_project("broken")), std::nullopt);
  EXPECT_EQ(run(resolver(dead_url())->public_project("pub")), std::nullopt);
}

TEST_F(BucketsTest, NamesAreEscapedAndControlBytesNeverSent) {
  auto r = resolver(cp->url());
  cp->clear_requests();
  EXPECT_EQ(run(r->exists("a b/c", "x")), false);
  // With its slashes escaped the name stays one path segment and cannot climb to another endpoint.
  EXPECT_EQ(run(r->public_project("../v1/object-storage/placement")), std::nullopt);
  const auto reqs = cp->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1/projects/a%20b%2Fc/buckets");
  EXPECT_EQ(reqs[1].target, "/v1/object-storage/public-buckets/..%2Fv1%2Fobject-storage%2Fplacement");

  cp->clear_requests();
  // p1 does have logs, so false shows that the newline is not trimmed off first. Escaping would
  // leave the name .. in the next line unchanged, and as a path segment it means the parent, so it
  // is not sent at all.
  EXPECT_EQ(run(r->exists("p1\n", "logs")), false);
  EXPECT_TRUE(run(r->list("..")).value().empty());
  EXPECT_EQ(run(r->quota_bytes("p\x01", "logs")).value(), std::nullopt);
  EXPECT_EQ(run(r->is_managed("", "managed")).value(), false);
  EXPECT_EQ(run(r->public_project("pub\r")), std::nullopt);
  EXPECT_TRUE(cp->requests().empty());
}

// Questions about one project's list that overlap share one call, whichever operation asks, and
// so do lookups of one public bucket. Nothing is kept once the call has ended: a miss asks again.
TEST_F(BucketsTest, OverlappingQuestionsShareOneCall) {
  auto r = resolver(cp->url());
  cp->hold("/v1/");
  auto exists = start(r->exists("p1", "nope"));
  auto list = start(r->list("p1"));
  auto quota = start(r->quota_bytes("p1", "logs"));
  auto managed = start(r->is_managed("p1", "managed"));
  auto public1 = start(r->public_project("pub"));
  auto public2 = start(r->public_project("pub"));
  // One list call and one public lookup are expected. Waiting for at least two, not exactly two,
  // leaves a stray extra call to fail the counts below.
  ASSERT_TRUE(run_until([&] { return cp->held() >= 2; }, 30s));
  cp->release("/v1/");
  ASSERT_TRUE(run_until([&] {
    return exists->has_value() && list->has_value() && quota->has_value() && managed->has_value() &&
           public1->has_value() && public2->has_value();
  }, 30s));
  EXPECT_EQ(cp->count(kList), 1u);
  EXPECT_EQ(cp->count("/v1/object-storage/public-buckets/pub"), 1u);
  EXPECT_EQ(**exists, false);
  EXPECT_EQ((*list)->value_or(std::vector<BucketEntry>{}).size(), 8u);
  EXPECT_EQ((*quota)->value_or(std::nullopt), std::optional<std::int64_t>(1));
  EXPECT_EQ(**managed, true);
  EXPECT_EQ(**public1, "p1");
  EXPECT_EQ(**public2, "p1");

  EXPECT_EQ(run(r->exists("p1", "nope")), false);
  EXPECT_EQ(cp->count(kList), 2u);
}

// With the cap on control-plane calls taken, bucket questions fail once their wait for a turn runs
// out, without a call, marked busy: the refusal says nothing about the bucket.
TEST_F(BucketsTest, QuestionsBeyondTheCallCapFailAsBusy) {
  // The held list of p1 takes the whole cap of 1. The questions that follow concern p2 and pub,
  // since one about p1's list would join that call and need no turn of its own.
  auto r = *BucketResolver::create(cp->url(), cp->token(), HttpLimits{}, CplaneCalls::create(1));
  cp->hold("/v1/");
  auto held = start(r->list("p1"));
  ASSERT_TRUE(run_until([&] { return cp->held() == 1; }, 30s));
  auto exists = start(r->exists("p2", "x"));
  auto quota = start(r->quota_bytes("p2", "x"));
  auto owner = start(r->public_project("pub"));
  ASSERT_TRUE(run_until([&] {
    return (exists->has_value() && quota->has_value() && owner->has_value()) || cp->held() > 1;
  }, 30s));
  ASSERT_TRUE(exists->has_value() && quota->has_value() && owner->has_value()) << "a question reached the control plane";
  ASSERT_FALSE(**exists);
  EXPECT_EQ((*exists)->error().message, "listing buckets in p2");
  EXPECT_EQ((*exists)->error().cause, "too many control-plane calls under way");
  EXPECT_TRUE((*exists)->error().busy);
  ASSERT_FALSE(**quota);
  EXPECT_EQ((*quota)->error().message, "too many control-plane calls under way");
  EXPECT_TRUE((*quota)->error().busy);
  // Busy is an error here, not nullopt, which would tell the caller that the bucket is not public.
  EXPECT_EQ(**owner, std::unexpected(CplaneBusy{}));
  EXPECT_EQ(cp->count("/v1/projects/p2/buckets"), 0u);
  EXPECT_EQ(cp->count("/v1/object-storage/public-buckets/pub"), 0u);

  cp->release("/v1/");
  ASSERT_TRUE(run_until([&] { return held->has_value(); }, 30s));
  EXPECT_TRUE(**held);
}

// Those who joined a public-bucket lookup whose caller went away are told to retry, not "not
// public": nothing was learnt about the bucket.
TEST_F(BucketsTest, JoinersOfAnAbandonedPublicLookupAreBusy) {
  auto r = resolver(cp->url());
  cp->hold("/v1/");
  // The resolver is a parameter: a lambda's captures would not outlive its first suspension.
  auto leader = async::spawn_stoppable(io.get_executor(), [](std::shared_ptr<BucketResolver> owner) -> Task<void> {
    co_await owner->public_project("pub");
  }(r));
  // The leader's call must be under way before the second question starts, or there would be
  // nothing for it to join.
  ASSERT_TRUE(run_until([&] { return cp->held() == 1; }, 30s));
  auto joined = start(r->public_project("pub"));
  // The condition is never true, so this just runs the loop for 50 ms, giving the second question
  // time to join.
  run_until([] { return false; }, 50ms);
  // The call is still held, so what finishes the joiner is the leader's end and not an answer.
  leader.stop();
  ASSERT_TRUE(run_until([&] { return joined->has_value(); }, 30s));
  EXPECT_EQ(**joined, std::unexpected(CplaneBusy{}));
  cp->release("/v1/");
}

}  // namespace
}  // namespace quorv::gw

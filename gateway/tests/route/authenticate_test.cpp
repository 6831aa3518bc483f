/*
 * Exercises request authentication and the two bucket gates against a control plane that answers,
 * fails, replies out of bounds or has no call slot left. authenticate turns a presigned query, an
 * internal token or a signed Authorization header into a caller or a finished error response. The
 * gates work the other way round: they return a response only to refuse. Steps within a test build
 * on each other, since remembered buckets, scripted answers, held requests and request counts
 * carry over until they are cleared or released.
 */
#include "gateway/route/authenticate.h"

#include "base/log.h"

#include <gtest/gtest.h>

#include "support/app_state_fixture.h"
#include "testing/scripted_server.h"
#include "support/sign_util.h"

namespace quorv::gw {
namespace {

using quorv::testing::CplaneAnswer;
using testing::presign;
using testing::sign_request;

class AuthenticateTest : public testing::AppStateTest {
 protected:
  // Runs authenticate to its end and hands back the result. The time is fixed at kSignTime + 10
  // and not read from a clock, so the outcome does not depend on when the test runs. The by-value
  // arguments live until run returns, which keeps them valid for the whole task.
  std::expected<Caller, Response> auth(const AppState& s, std::string method, std::string target,
                                       HeaderList headers, std::string body = {}) {
    return run(authenticate(s, method, target, headers, body, testing::kSignTime + 10));
  }
};

struct AuthCase {
  std::string name;
  std::string target;
  HeaderList headers;
  int status;             // 0: accepted
  std::string code;       // refusals
  std::string message;    // refusals; the project when accepted
  // True when the caller must carry a signature record. Requests signed in the header do;
  // presigned ones and those let in by the internal token do not.
  bool with_auth = false;
};

// Compares one result with its row. It reads neither target nor headers, so callers that make the
// request themselves may leave those as mere labels. A failed ASSERT leaves only this function,
// and the calling test goes on with its next case.
void check(const AuthCase& c, const std::expected<Caller, Response>& got) {
  if (c.status == 0) {
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().status << " " << got.error().body;
    EXPECT_EQ(got->project, c.message) << c.name;
    EXPECT_EQ(got->auth.has_value(), c.with_auth) << c.name;
    return;
  }
  ASSERT_FALSE(got.has_value()) << c.name;
  const Response& r = got.error();
  EXPECT_EQ(r.status, c.status) << c.name;
  EXPECT_EQ(r.body, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + c.code + "</Code><Message>" +
                        c.message + "</Message></Error>")
      << c.name;
  EXPECT_EQ(r.header("content-type"), "application/xml") << c.name;
  // Only the 503 answers invite a retry, and they must not be stored by a cache. The exact header
  // count further down, three for 503 and one otherwise, also catches a header that no row
  // expects.
  const bool retry = c.status == 503;
  EXPECT_EQ(r.header("retry-after").has_value(), retry) << c.name;
  EXPECT_EQ(r.header("cache-control").has_value(), retry) << c.name;
  if (retry) {
    EXPECT_EQ(r.header("retry-after"), "1");
    EXPECT_EQ(r.header("cache-control"), "no-store");
  }
  EXPECT_EQ(r.headers.size(), retry ? 3u : 1u) << c.name;
}

// Appends without merging, so a repeated name stays in the list in its original order. The row
// where the first project wins depends on that.
HeaderList plus(HeaderList a, const HeaderList& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(AuthenticateTest, AuthenticationWithTheControlPlaneUp) {
  auto s = state(cp->url());
  const HeaderList tenant_signed = sign_request("GET", "/b1/k", "", "AKTENANT", "tenant-secret");
  const std::string tenant_presigned = presign("GET", "/b1/k", "AKTENANT", "tenant-secret");
  // The platform key signs with the internal token as its secret and names its project in the
  // query, so this request must resolve to p7 without a tenant key.
  const std::string platform = presign("GET", "/b1/k", "QUORVCPLANEINTERNAL", "internal-tok", "&X-Quorv-Project=p7");
  const HeaderList internal = {{"x-quorv-internal", "internal-tok"}};
  // The rows also fix the order of precedence. A presigned query decides alone: with a "0"
  // appended it fails even though a valid header signature comes along. Next comes the internal
  // token, which must match in full; a wrong one is not an error in itself but leaves the decision
  // to the Authorization header. An empty project is accepted in a platform presigned query but
  // refused beside the internal token.
  const std::vector<AuthCase> cases = {
      {"presigned tenant", tenant_presigned, {{"host", "s3.test"}}, 0, "", "p1"},
      {"presigned judged by the query alone", tenant_presigned + "0",
       plus({{"host", "s3.test"}}, sign_request("GET", "/b1/k", "", "AKTENANT", "tenant-secret")), 403,
       "AccessDenied", "signature mismatch"},
      {"presigned with an empty access key", "/b1/k?X-Amz-Credential=%2F20240101&X-Amz-Signature=x", {}, 403,
       "AccessDenied", "malformed presigned credential"},
      {"presigned without a credential", "/b1/k?X-Amz-Signature=x", {}, 403, "AccessDenied",
       "malformed presigned credential"},
      {"platform presigned", platform, {{"host", "s3.test"}}, 0, "", "p7"},
      {"platform presigned, empty project",
       presign("GET", "/b1/k", "QUORVCPLANEINTERNAL", "internal-tok", "&X-Quorv-Project="),
       {{"host", "s3.test"}}, 0, "", ""},
      {"platform presigned without a project", presign("GET", "/b1/k", "QUORVCPLANEINTERNAL", "internal-tok"),
       {{"host", "s3.test"}}, 403, "AccessDenied", "presigned request missing project"},
      {"platform presigned, wrong secret",
       presign("GET", "/b1/k", "QUORVCPLANEINTERNAL", "other", "&X-Quorv-Project=p7"), {{"host", "s3.test"}}, 403,
       "AccessDenied", "signature mismatch"},
      {"presigned unknown key", presign("GET", "/b1/k", "AKNOBODY", "x"), {{"host", "s3.test"}}, 403,
       "InvalidAccessKeyId", "unknown access key"},
      {"internal token", "/b1/k", plus(internal, {{"x-quorv-project", "p9"}}), 0, "", "p9"},
      {"internal token, first project wins", "/b1/k",
       plus(internal, {{"X-Quorv-Project", "p9"}, {"x-quorv-project", "p8"}}), 0, "", "p9"},
      {"internal token, empty project", "/b1/k", plus(internal, {{"x-quorv-project", ""}}), 403, "AccessDenied",
       "internal request missing project"},
      {"internal token, no project", "/b1/k", internal, 403, "AccessDenied", "internal request missing project"},
      {"internal token, unusable project", "/b1/k", plus(internal, {{"x-quorv-project", "p\x01"}}), 403,
       "AccessDenied", "internal request missing project"},
      {"wrong token falls through to the signature", "/b1/k",
       plus({{"x-quorv-internal", "internal-toK"}}, tenant_signed), 0, "", "p1", true},
      {"wrong token and no signature", "/b1/k", {{"x-quorv-internal", "nope"}}, 403, "AccessDenied",
       "missing Authorization header"},
      {"token prefix is no token", "/b1/k", {{"x-quorv-internal", "internal-to"}, {"x-quorv-project", "p9"}}, 403,
       "AccessDenied", "missing Authorization header"},
      {"no credentials", "/b1/k", {}, 403, "AccessDenied", "missing Authorization header"},
      {"unusable authorization", "/b1/k", {{"authorization", "AWS4-HMAC-SHA256 \x01"}}, 403, "AccessDenied",
       "missing Authorization header"},
      {"other algorithm", "/b1/k",
       {{"authorization", "AWS4-HMAC-SHA1 Credential=AKTENANT/20240101/us-east-1/s3/aws4_request,"
                          "SignedHeaders=host,Signature=00"}},
       403, "AccessDenied", "malformed Authorization header"},
      {"header-signed tenant", "/b1/k", tenant_signed, 0, "", "p1", true},
      {"header-signed static key", "/b1/k", sign_request("GET", "/b1/k", "", "AKSTATIC", "static-secret"), 0, "",
       "ops", true},
      {"header-signed wrong secret", "/b1/k", sign_request("GET", "/b1/k", "", "AKTENANT", "wrong"), 403,
       "AccessDenied", "signature mismatch"},
      {"header-signed unknown key", "/b1/k", sign_request("GET", "/b1/k", "", "AKNOBODY", "x"), 403,
       "InvalidAccessKeyId", "unknown access key"},
  };
  log::Capture events;
  for (const AuthCase& c : cases) check(c, auth(*s, "GET", c.target, c.headers));
  // An unknown key or a bad signature is a settled answer, so none of these refusals may log a
  // failed lookup.
  EXPECT_TRUE(events.find("cannot verify an access key right now").empty());

  // A signed body is checked against its payload hash.
  const HeaderList put_signed = sign_request("PUT", "/b1/k", "data", "AKTENANT", "tenant-secret");
  check({"signed body", "/b1/k", {}, 0, "", "p1", true}, auth(*s, "PUT", "/b1/k", put_signed, "data"));
  check({"changed body", "/b1/k", {}, 403, "AccessDenied",
         "payload hash mismatch (body does not match x-amz-content-sha256)"},
        auth(*s, "PUT", "/b1/k", put_signed, "date"));

  // Without an internal token the platform key opens nothing, before any signature work.
  auto no_token = state(cp->url(), std::nullopt);
  check({"platform presigned, no token configured", platform, {}, 403, "AccessDenied",
         "presigned access not enabled"},
        auth(*no_token, "GET", platform, {{"host", "s3.test"}}));
  // Without a configured token the internal header carries no weight, and the request ends like
  // one that has no credentials at all.
  check({"internal header, no token configured", "/b1/k", {}, 403, "AccessDenied", "missing Authorization header"},
        auth(*no_token, "GET", "/b1/k", plus(internal, {{"x-quorv-project", "p9"}})));
}

TEST_F(AuthenticateTest, AuthenticationWithTheControlPlaneDown) {
  auto s = state(dead_url());
  // A failed lookup says nothing about the key, so the answer is 503 and not 403. Only tenant keys
  // depend on the control plane; the platform key, the static key and the internal token must
  // still work without it.
  const std::vector<AuthCase> cases = {
      {"header-signed tenant", "/b1/k", sign_request("GET", "/b1/k", "", "AKTENANT", "tenant-secret"), 503,
       "SlowDown", "cannot verify the access key right now; retry"},
      {"presigned tenant", presign("GET", "/b1/k", "AKTENANT", "tenant-secret"), {{"host", "s3.test"}}, 503,
       "SlowDown", "cannot verify the access key right now; retry"},
      {"platform presigned needs no lookup",
       presign("GET", "/b1/k", "QUORVCPLANEINTERNAL", "internal-tok", "&X-Quorv-Project=p7"),
       {{"host", "s3.test"}}, 0, "", "p7"},
      {"static key needs no lookup", "/b1/k", sign_request("GET", "/b1/k", "", "AKSTATIC", "static-secret"), 0, "",
       "ops", true},
      {"internal token needs no lookup", "/b1/k", {{"x-quorv-internal", "internal-tok"}, {"x-quorv-project", "p"}},
       0, "", "p"},
  };
  for (const AuthCase& c : cases) {
    // A fresh capture for each case ties the count to that case: one warning for a 503, none
    // otherwise.
    log::Capture events;
    check(c, auth(*s, "GET", c.target, c.headers));
    const auto warned = events.find("cannot verify an access key right now");
    EXPECT_EQ(warned.size(), c.status == 503 ? 1u : 0u) << c.name;
    // EXPECT_EQ does not stop the test, so this guard keeps the index off an empty list when the
    // warning is absent.
    if (!warned.empty()) {
      EXPECT_EQ(warned[0].level, log::Level::warn);
      EXPECT_EQ(warned[0].target, "quorv_s3::handlers");
      EXPECT_TRUE(warned[0].field("detail").has_value());
    }
  }
}

// A control plane that answers out of bounds is one that cannot be reached, whatever the status
// it claims: a request signed with an unknown key is told to retry, and nothing is cached.
TEST_F(AuthenticateTest, AuthenticationWithAControlPlaneThatAnswersOutOfBounds) {
  auto s = state(cp->url());
  for (const std::string status : {"200 OK", "404 Not Found"}) {
    for (const auto& c : quorv::testing::oversized_answers(status)) {
      // Failures inside check are reported at its own lines, so the trace adds which status and
      // which answer was being tried.
      SCOPED_TRACE(status + ": " + c.name);
      cp->script("/v1/object-storage/access-keys/AKHOSTILE", CplaneAnswer{.raw = c.answer.bytes + c.answer.rest});
      check({c.name, "/b1/k", sign_request("GET", "/b1/k", "", "AKHOSTILE", "x"), 503, "SlowDown",
             "cannot verify the access key right now; retry"},
            auth(*s, "GET", "/b1/k", sign_request("GET", "/b1/k", "", "AKHOSTILE", "x")));
    }
  }
  // The same key resolves once the control plane answers properly.
  cp->clear_scripts();
  // The state is the one used in the loop, so resolving to p2 here shows that none of the earlier
  // failures was kept for this key.
  set_state(R"({"accessKeys": {"AKHOSTILE": {"accessKeyId": "AKHOSTILE", "secretAccessKey": "x", "project": "p2"}}})");
  check({"answered", "/b1/k", {}, 0, "", "p2", true},
        auth(*s, "GET", "/b1/k", sign_request("GET", "/b1/k", "", "AKHOSTILE", "x")));
}

// The cap on control-plane calls is one for the whole state: with it taken by one key lookup, a
// lookup of another key and the bucket gate learn nothing, so both answer 503 SlowDown (retry),
// make no call and log nothing per request: the cap logs its spell of refusals once.
TEST_F(AuthenticateTest, LookupsBeyondTheCallCapAnswerSlowDown) {
  // A cap of one call makes the refusal certain: a single held lookup uses up all the room there
  // is.
  auto s = state(cp->url(), "internal-tok", CplaneCalls::create(1));
  cp->hold("/v1/");
  const HeaderList first = sign_request("GET", "/b1/k", "", "AKFIRST", "secret");
  // Started and not run, because run would wait for an answer that is being held back. The headers
  // sit in a named variable since the task goes on after this statement.
  auto held = start(authenticate(*s, "GET", "/b1/k", first, "", testing::kSignTime + 10));
  // The first request must have arrived before the others start; otherwise one of them could take
  // the only slot.
  ASSERT_TRUE(run_until([&] { return cp->held() == 1; }, std::chrono::seconds(30)));

  log::Capture events;
  const HeaderList tenant = sign_request("GET", "/b1/k", "", "AKTENANT", "tenant-secret");
  auto refused = start(authenticate(*s, "GET", "/b1/k", tenant, "", testing::kSignTime + 10));
  auto gate = start(require_bucket(*s, "p1", "b1"));
  const std::optional<Authenticated> signed_by_tenant = Authenticated{};  // outlives the task
  auto managed = start(deny_tenant_write_on_managed(*s, "p1", "b1", signed_by_tenant));
  // Also stops when a second request arrives, so a lookup that gets past the cap fails the
  // assertion below at once and does not use up the 30 seconds.
  ASSERT_TRUE(run_until([&] {
    return (refused->has_value() && gate->has_value() && managed->has_value()) || cp->held() > 1;
  }, std::chrono::seconds(30)));
  ASSERT_TRUE(refused->has_value() && gate->has_value() && managed->has_value()) << "a lookup reached the control plane";
  check({"key beyond the cap", "/b1/k", tenant, 503, "SlowDown", "cannot verify the access key right now; retry"},
        **refused);
  // Both gates answer 503 here, unlike the 500 they give when the control plane itself fails:
  // being at the cap is a passing state that a retry can get over.
  for (const auto* answer : {&**gate, &**managed}) {
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((*answer)->status, 503);
    EXPECT_EQ((*answer)->header("retry-after"), "1");
    EXPECT_EQ((*answer)->header("cache-control"), "no-store");
    EXPECT_NE((*answer)->body.find("<Code>SlowDown</Code>"), std::string::npos) << (*answer)->body;
  }
  EXPECT_EQ(cp->count("/v1/object-storage/access-keys/AKTENANT"), 0u);
  EXPECT_EQ(cp->count("/v1/projects/p1/buckets"), 0u);
  for (const auto& e : events.events()) {
    if (e.level >= log::Level::warn) {
      EXPECT_EQ(e.message, "control-plane lookups refused at the call limit; clients are told to retry");
    }
  }

  cp->release("/v1/");
  // The held lookup has to finish and give back its slot first; without this wait the next request
  // could be refused at the cap again.
  ASSERT_TRUE(run_until([&] { return held->has_value(); }, std::chrono::seconds(30)));
  check({"room again", "/b1/k", tenant, 0, "", "p1", true}, auth(*s, "GET", "/b1/k", tenant));
}

struct GateCase {
  std::string name;
  std::string project;
  std::string bucket;
  bool tenant;       // holds a verified signature record
  int status;        // 0: passes
  std::string message;
};

TEST_F(AuthenticateTest, BucketGates) {
  auto s = state(cp->url());
  // Applies the gates one after the other: existence first, then the managed check, for writes
  // only. The first refusal ends the chain, so an absent bucket gives 404 even to a tenant that
  // would also fail the second gate.
  const auto gate = [&](const GateCase& c, bool write) -> std::optional<Response> {
    if (auto r = run(require_bucket(*s, c.project, c.bucket))) return r;
    if (!write) return std::nullopt;
    std::optional<Authenticated> auth;
    // A default record is enough to stand for a tenant; an empty optional stands for the platform.
    if (c.tenant) auth = Authenticated{};
    return run(deny_tenant_write_on_managed(*s, c.project, c.bucket, auth));
  };
  const std::vector<GateCase> writes = {
      {"listed bucket", "p1", "b1", true, 0, ""},
      {"absent bucket", "p1", "nope", true, 404, "the specified bucket does not exist"},
      {"same name, other project", "p2", "b1", true, 404, "the specified bucket does not exist"},
      {"tenant write to a platform-write-only bucket", "p1", "managed", true, 403,
       "this bucket is written only by the platform and is read-only for tenant credentials"},
      {"tenant write to a bucket with a managing party", "p1", "m2", true, 403,
       "this bucket is written only by the platform and is read-only for tenant credentials"},
      {"an explicit flag wins over the managing party", "p1", "m3", true, 0, ""},
      {"platform write to a managed bucket", "p1", "managed", false, 0, ""},
  };
  for (const GateCase& c : writes) {
    const auto got = gate(c, true);
    if (c.status == 0) {
      // The message dereferences got only if the expectation fails, which is exactly when it holds
      // a response.
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got->body;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->status, c.status) << c.name;
    EXPECT_NE(got->body.find("<Message>" + c.message + "</Message>"), std::string::npos) << c.name;
    EXPECT_EQ(got->header("retry-after"), std::nullopt);
  }
  // A read of a managed bucket runs only the first gate.
  EXPECT_FALSE(gate({"read", "p1", "managed", true, 0, ""}, false).has_value());

  // Confirmed pairs are remembered; absence is asked again every time.
  cp->clear_requests();
  // The table above has already confirmed p1/b1, so this step relies on running after it. It is a
  // platform write because a tenant write would add a call from the second gate.
  EXPECT_FALSE(gate({"again", "p1", "b1", false, 0, ""}, true).has_value());
  EXPECT_EQ(cp->count("/v1/projects/p1/buckets"), 0u);
  gate({"absent", "p1", "nope", false, 0, ""}, false);
  gate({"absent", "p1", "nope", false, 0, ""}, false);
  EXPECT_EQ(cp->count("/v1/projects/p1/buckets"), 2u);
  // The second gate asks on every tenant write; platform writes never ask.
  cp->clear_requests();
  // With b1 confirmed, the first gate costs nothing, so the calls come from the second: 1 + 1 for
  // the tenant writes and 0 for the platform write.
  gate({"tenant", "p1", "b1", true, 0, ""}, true);
  gate({"tenant", "p1", "b1", true, 0, ""}, true);
  gate({"platform", "p1", "b1", false, 0, ""}, true);
  EXPECT_EQ(cp->count("/v1/projects/p1/buckets"), 2u);

  // The control plane fails: unconfirmed buckets fail closed, confirmed ones pass the first gate,
  // and tenant writes fail at the second.
  cp->script("/v1/projects/p1/buckets", CplaneAnswer{503, ""});
  log::Capture events;
  // This name has not been asked for before, so nothing remembered can answer for it. The result
  // is 500 and not 404, since a failed lookup does not show that the bucket is absent.
  const auto unseen = gate({"unseen", "p1", "managed-never-seen", true, 0, ""}, false);
  ASSERT_TRUE(unseen.has_value());
  EXPECT_EQ(unseen->status, 500);
  EXPECT_NE(unseen->body.find("<Code>InternalError</Code><Message>bucket resolution failed</Message>"),
            std::string::npos);
  ASSERT_EQ(events.find("bucket resolution failed").size(), 1u);
  EXPECT_EQ(events.find("bucket resolution failed")[0].level, log::Level::error);
  EXPECT_TRUE(events.find("bucket resolution failed")[0].field("error").has_value());
  EXPECT_FALSE(gate({"confirmed read", "p1", "b1", true, 0, ""}, false).has_value());
  // The remembered bucket gets this write through the first gate, but the managed check is asked
  // anew and fails, so the write is refused and not let through unchecked.
  const auto tenant_write = gate({"confirmed tenant write", "p1", "b1", true, 0, ""}, true);
  ASSERT_TRUE(tenant_write.has_value());
  EXPECT_EQ(tenant_write->status, 500);
  EXPECT_NE(tenant_write->body.find("<Message>bucket resolution failed</Message>"), std::string::npos);
  EXPECT_EQ(events.find("managed-bucket resolution failed").size(), 1u);
  // Passes during the failure because neither gate has to ask: b1 is remembered, and the managed
  // check skips callers without a signature record.
  EXPECT_FALSE(gate({"platform write", "p1", "b1", false, 0, ""}, true).has_value());
}

}  // namespace
}  // namespace quorv::gw

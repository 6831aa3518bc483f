/*
 * Sends requests through the S3 router over a fixture's state, to check that callers are
 * authenticated and managed buckets are gated before an operation is served. Signed tenant
 * requests and an internal-token request take the same route.
 */
#include "gateway/ops/routes.h"

#include <gtest/gtest.h>

#include "support/app_state_fixture.h"
#include "support/http_test_util.h"
#include "support/sign_util.h"

namespace quorv::gw {
namespace {

using testing::sign_request;

class RoutesTest : public testing::AppStateTest {};

TEST_F(RoutesTest, EntryPointsAuthenticateAndGate) {
  auto s = state(cp->url());
  const Handler service = s3_router(s);
  struct Case {
    std::string name, method, target;
    HeaderList headers;
    std::string body;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"unsigned", "GET", "/b1/k", {}, "", 403, "AccessDenied"},
      {"missing bucket", "HEAD", "/nope", sign_request("HEAD", "/nope", "", "AKTENANT", "tenant-secret"), "", 404,
       "NoSuchBucket"},
      {"tenant DELETE on a managed bucket", "DELETE", "/managed/k",
       sign_request("DELETE", "/managed/k", "", "AKTENANT", "tenant-secret"), "", 403, "AccessDenied"},
      {"platform POST on a managed bucket", "POST", "/managed?delete",
       {{"x-quorv-internal", "internal-tok"}, {"x-quorv-project", "p1"}}, "<Delete/>", 200, ""},
  };
  for (const Case& c : cases) {
    // The request holds only a pointer to this reader, so the reader must outlive the call.
    StringBodyReader body(c.body);
    Request req{c.method, c.target, c.headers, &body};
    const Response r = testing::call(service, req);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // A HEAD answer has no body to search, so its row rests on the status alone; an empty code
    // marks a row that succeeds.
    if (c.method != "HEAD" && !c.code.empty()) {
      EXPECT_NE(r.body.find("<Code>" + c.code + "</Code>"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorv::gw

#include "gateway/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "cplane_fixture.h"

namespace quorv::gw {
namespace {

using quorv::testing::CplaneAnswer;
using test::CplaneTest;

TEST(HttpClient, StatusText) {
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST(HttpClient, PathSegmentEscaping) {
  struct Case {
    std::string_view value;
    std::optional<std::string_view> want;
  } cases[] = {
      {"AKIAIOSFODNN7EXAMPLE", "AKIAIOSFODNN7EXAMPLE"},
      {"my-bucket.v2", "my-bucket.v2"},
      {"proj_1~x", "proj_1~x"},
      {"a/b", "a%2Fb"},
      {"../placement", "..%2Fplacement"},
      {"a?b#c", "a%3Fb%23c"},
      {"x y", "x%20y"},
      {"100%", "100%25"},
      {"\xc3\xa9", "%C3%A9"},
      {"...", "..."},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a\nb", std::nullopt},
      {std::string_view("a\0b", 3), std::nullopt},
      {"a\x7f", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = encode_path_segment(c.value);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.value;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.value;
    }
  }
}

class HttpClientTest : public CplaneTest {};

TEST_F(HttpClientTest, SendsTheBearerTokenAndReturnsAnyStatus) {
  auto client = *HttpClient::create();
  cp->script("/x", CplaneAnswer{418, "teapot"});
  auto r = run(client.get(cp->url() + "/x?q=1", cp->token()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 418u);
  EXPECT_EQ(r->body, "teapot");
  EXPECT_FALSE(r->body_error);
  const auto reqs = cp->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/x?q=1");
  EXPECT_EQ(reqs[0].authorization, "Bearer test-token");

  auto denied = run(client.get(cp->url() + "/x", "wrong"));
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401u);
}

TEST_F(HttpClientTest, TransportFailures) {
  auto client = *HttpClient::create(HttpLimits{std::chrono::milliseconds(500), std::chrono::milliseconds(300)});
  cp->script("/hang", CplaneAnswer{.hang = true});
  cp->script("/slow", CplaneAnswer{.status = 200, .body = "{}", .delay = std::chrono::milliseconds(1000)});
  const std::string cases[] = {
      "not a url",
      "ftp://127.0.0.1/x",
      "http:///nohost",
      dead_url() + "/x",
      cp->url() + "/hang",
      cp->url() + "/slow",
      "https" + cp->url().substr(4) + "/x",  // TLS against a plain HTTP server
  };
  for (const auto& url : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = run(client.get(url, cp->token()));
    EXPECT_FALSE(r) << url;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << url;
  }
  // A per-call limit overrides the client's.
  auto slow = run(client.get(cp->url() + "/slow", cp->token(), std::chrono::milliseconds(3000)));
  ASSERT_TRUE(slow) << slow.error().message;
  EXPECT_EQ(slow->status, 200u);
}

}  // namespace
}  // namespace quorv::gw

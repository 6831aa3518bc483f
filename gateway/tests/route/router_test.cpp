#include "gateway/route/router.h"

#include <gtest/gtest.h>

#include "support/http_test_util.h"

namespace quorv::gw {
namespace {

using testing::call;

// A body with a declared length and no bytes behind it: the layers must decide without reading.
class DeclaredOnlyBody final : public BodyReader {
 public:
  explicit DeclaredOnlyBody(std::uint64_t n) : n_(n) {}
  Task<std::expected<std::size_t, BodyError>> read(std::span<char>) override {
    ++reads;
    co_return std::unexpected(BodyError::Io);
  }
  std::optional<std::uint64_t> declared_length() const override { return n_; }
  bool finished() const override { return false; }
  int reads = 0;

 private:
  std::uint64_t n_;
};

class FakeProxy final : public ProxyGate {
 public:
  bool serves(std::string_view bucket) const override { return bucket == "bucket"; }
  Task<Response> forward(Request& req, const RequestView& view) override {
    ++forwarded;
    last_vhost = view.host_named_bucket ? std::optional(view.target->bucket) : std::nullopt;
    last_body_untouched = !req.body->finished();
    co_return testing::reply(200, "proxied", "x-from", "proxy");
  }
  int forwarded = 0;
  std::optional<std::string> last_vhost;
  bool last_body_untouched = false;
};

struct Fixture {
  std::shared_ptr<FakeProxy> proxy = std::make_shared<FakeProxy>();
  std::vector<std::string> calls;
  std::optional<RequestView> last_view;  // what the last entry point was handed
  int snapshots = 0;                     // domain lists taken
  Handler router;

  explicit Fixture(std::vector<std::string> origins, bool with_proxy = false) {
    auto parts = std::make_shared<RouterParts>();
    parts->cors_origins = std::move(origins);
    parts->domains = [this] {
      ++snapshots;
      return std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"objects.test"});
    };
    if (with_proxy) parts->proxy = proxy;
    auto entry = [this](std::string name) -> Route {
      return [this, name](Request&, const RequestView& view) -> Task<Response> {
        calls.push_back(name);
        last_view = view;
        co_return testing::reply(200, name, "content-type", "text/plain");
      };
    };
    parts->entry = {entry("put"), entry("get"), entry("head"), entry("delete"), entry("post")};
    router = make_router(parts);
  }

  Response send(std::string method, std::string target, HeaderList headers,
                BodyReader* body = nullptr) {
    StringBodyReader empty("");
    Request req{std::move(method), std::move(target), std::move(headers), body ? body : &empty};
    return call(router, req);
  }
};

std::optional<std::string> header_of(const Response& r, std::string_view name) {
  if (auto v = r.header(name)) return std::string(*v);
  return std::nullopt;
}

constexpr std::string_view kCorsHeaders[] = {"access-control-allow-origin", "vary",
                                             "access-control-expose-headers"};
constexpr std::string_view kPreflightHeaders[] = {
    "access-control-allow-methods", "access-control-allow-headers", "access-control-max-age"};

TEST(Router, RoutesTheFiveMethodsAndRefusesOthers) {
  Fixture f({});
  const std::pair<const char*, const char*> routes[] = {
      {"PUT", "put"}, {"GET", "get"}, {"HEAD", "head"}, {"DELETE", "delete"}, {"POST", "post"}};
  for (const auto& [method, entry] : routes) {
    for (const char* target : {"/", "/b", "/b/k/x?y=1"}) {
      const Response r = f.send(method, target, {});
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, entry);
    }
  }
  for (const char* method : {"PATCH", "TRACE", "CONNECT", "get"}) {
    const Response r = f.send(method, "/b/k", {});
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_FALSE(r.header("content-type") == std::optional<std::string_view>("application/xml"));
  }
  EXPECT_EQ(f.calls.size(), 15u);
}

TEST(Router, CorsPreflightAndAnswers) {
  struct Case {
    std::vector<std::string> origins;
    std::string method;
    std::optional<std::string> origin;
    int status;
    std::optional<std::string> allow_origin;  // none: no CORS header at all
    bool preflight_headers;
  };
  const Case cases[] = {
      {{"https://app.example"}, "OPTIONS", "https://app.example", 204, "https://app.example", true},
      {{"https://app.example"}, "OPTIONS", "https://other.example", 204, std::nullopt, false},
      {{"https://app.example"}, "OPTIONS", std::nullopt, 204, std::nullopt, false},
      {{"https://app.example"}, "GET", "https://app.example", 200, "https://app.example", false},
      {{"*"}, "GET", "https://any.example", 200, "*", false},
      {{"https://a.example", "*"}, "GET", "https://a.example", 200, "*", false},
      {{"*"}, "GET", std::nullopt, 200, std::nullopt, false},
      {{"https://app.example"}, "GET", "https://APP.example", 200, std::nullopt, false},
      {{"https://app.example"}, "GET", "https://app.example/", 200, std::nullopt, false},
      {{"https://app.example"}, "GET", "https://app.example\x01", 200, std::nullopt, false},
      {{}, "GET", "https://app.example", 200, std::nullopt, false},
      {{"https://app.example"}, "PATCH", "https://app.example", 405, "https://app.example", false},
      {{"https://app.example"}, "PATCH", "https://other.example", 405, std::nullopt, false},
  };
  for (const Case& c : cases) {
    Fixture f(c.origins);
    HeaderList headers;
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    const Response r = f.send(c.method, "/b/k", headers);
    const std::string label = c.method + " " + c.origin.value_or("(none)");
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(header_of(r, "access-control-allow-origin"), c.allow_origin) << label;
    for (std::string_view h : kCorsHeaders) {
      EXPECT_EQ(r.header(h).has_value(), c.allow_origin.has_value()) << label << " " << h;
    }
    for (std::string_view h : kPreflightHeaders) {
      EXPECT_EQ(r.header(h).has_value(), c.preflight_headers) << label << " " << h;
    }
    if (c.allow_origin) {
      EXPECT_EQ(header_of(r, "vary"), "Origin");
      EXPECT_EQ(header_of(r, "access-control-expose-headers"),
                "ETag, Content-Length, Content-Type, Last-Modified, Accept-Ranges");
    }
    if (c.preflight_headers) {
      EXPECT_EQ(header_of(r, "access-control-allow-methods"), "GET, PUT, POST, DELETE, HEAD, OPTIONS");
      EXPECT_EQ(header_of(r, "access-control-allow-headers"), "*");
      EXPECT_EQ(header_of(r, "access-control-max-age"), "600");
    }
    if (c.method == "OPTIONS") {
      EXPECT_TRUE(r.body.empty());
      EXPECT_TRUE(f.calls.empty()) << "no handler runs for a preflight";
    }
  }
}

TEST(Router, OptionsNeverReachesTheProxy) {
  Fixture f({"*"}, true);
  const Response r = f.send("OPTIONS", "/bucket/k", {{"Origin", "https://x"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(f.proxy->forwarded, 0);
}

TEST(Router, ProxyLayerForwardsCatalogBucketsOnly) {
  struct Case {
    bool proxy_on;
    std::string target;
    HeaderList headers;
    bool forwarded;
    std::optional<std::string> vhost;
  };
  const Case cases[] = {
      {true, "/bucket/k", {{"Host", "objects.test"}}, true, std::nullopt},
      {true, "/k", {{"Host", "bucket.objects.test"}}, true, "bucket"},
      {true, "/k", {{"Host", "bucket.objects.test:9000"}}, true, "bucket"},
      {true, "/bucket", {}, true, std::nullopt},
      {true, "/bucket/k", {{"x-quorv-internal", ""}}, false, std::nullopt},
      {true, "/bucket/k", {{"X-Quorv-Internal", "wrong"}}, false, std::nullopt},
      {false, "/bucket/k", {}, false, std::nullopt},
      {true, "/", {{"Host", "objects.test"}}, false, std::nullopt},
      {true, "/other/k", {}, false, std::nullopt},
      {true, "/k", {{"Host", "other.objects.test"}}, false, std::nullopt},
      {true, "/bucket/k", {{"Host", "Bucket.objects.test"}}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    Fixture f({"*"}, c.proxy_on);
    HeaderList headers = c.headers;
    headers.emplace_back("Origin", "https://x");
    const Response r = f.send("GET", c.target, headers);
    EXPECT_EQ(f.proxy->forwarded, c.forwarded ? 1 : 0) << c.target;
    if (c.forwarded) {
      EXPECT_EQ(f.proxy->last_vhost, c.vhost) << c.target;
      EXPECT_EQ(r.body, "proxied");
      EXPECT_TRUE(f.calls.empty());
    } else {
      EXPECT_EQ(r.body, "get");
    }
    // CORS headers go on the proxy's answers too.
    EXPECT_EQ(header_of(r, "access-control-allow-origin"), "*");
  }
}

// The router reads each request once, against one snapshot of the domains, and hands that
// reading to the proxy layer and the entry point alike.
TEST(Router, OneReadingPerRequest) {
  struct Case {
    std::string target;
    HeaderList headers;
    bool forwarded;
    std::optional<BucketKey> bucket_key;
    bool host_named;
    std::string raw_query;
    QueryMap query;
  };
  const Case cases[] = {
      {"/b/k/x?y=1&z", {}, false, BucketKey{"b", "k/x"}, false, "y=1&z", {{"y", "1"}, {"z", ""}}},
      {"/k%20x?uploads", {{"Host", "other.objects.test"}}, false, BucketKey{"other", "k x"}, true, "uploads",
       {{"uploads", ""}}},
      {"/", {{"Host", "objects.test"}}, false, std::nullopt, false, "", {}},
      {"/k", {{"Host", "bucket.objects.test"}}, true, BucketKey{"bucket", "k"}, true, "", {}},
      {"/bucket/k?a=1", {}, true, BucketKey{"bucket", "k"}, false, "a=1", {{"a", "1"}}},
  };
  for (const Case& c : cases) {
    Fixture f({}, true);
    const Response r = f.send("GET", c.target, c.headers);
    EXPECT_EQ(f.snapshots, 1) << c.target;
    EXPECT_EQ(f.proxy->forwarded, c.forwarded ? 1 : 0) << c.target;
    if (c.forwarded) {
      EXPECT_EQ(r.body, "proxied");
      continue;
    }
    ASSERT_TRUE(f.last_view.has_value()) << c.target;
    const RequestView& v = *f.last_view;
    EXPECT_EQ(v.target, c.bucket_key) << c.target;
    EXPECT_EQ(v.host_named_bucket, c.host_named) << c.target;
    EXPECT_EQ(v.raw_query, c.raw_query) << c.target;
    EXPECT_EQ(v.query, c.query) << c.target;
    ASSERT_NE(v.domains, nullptr);
    EXPECT_EQ(*v.domains, std::vector<std::string>{"objects.test"});
  }
}

TEST(Router, BodyLimitRefusesDeclaredOversizeBeforeTheEntryPoint) {
  struct Case {
    std::string method;
    std::uint64_t declared;
    int status;
  };
  const Case cases[] = {
      {"PUT", kMaxBodyBytes + 1, 413},  {"POST", kMaxBodyBytes + 1, 413},
      {"PUT", kMaxBodyBytes, 200},      {"POST", 0, 200},
      {"GET", kMaxBodyBytes + 1, 200},  {"DELETE", kMaxBodyBytes + 1, 200},
      {"PATCH", kMaxBodyBytes + 1, 405},
  };
  for (const Case& c : cases) {
    Fixture f({"https://x"});
    DeclaredOnlyBody body(c.declared);
    const Response r = f.send(c.method, "/b/k", {{"Origin", "https://x"}}, &body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.declared;
    EXPECT_EQ(body.reads, 0);
    EXPECT_EQ(header_of(r, "access-control-allow-origin"), "https://x");
    if (c.status == 413) {
      EXPECT_TRUE(f.calls.empty());
      EXPECT_EQ(header_of(r, "content-type"), "text/plain; charset=utf-8");
    }
  }
  // A proxied request is not held to the limit, and its body stays unread.
  Fixture f({}, true);
  DeclaredOnlyBody big(kMaxBodyBytes + 1);
  const Response r = f.send("PUT", "/bucket/k", {}, &big);
  EXPECT_EQ(r.body, "proxied");
  EXPECT_TRUE(f.proxy->last_body_untouched);
  EXPECT_EQ(big.reads, 0);
}

}  // namespace
}  // namespace quorv::gw

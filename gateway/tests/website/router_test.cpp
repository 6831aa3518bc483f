// The website listener end to end: sites from the fixture control plane, files stored through the
// S3 listener (or written straight into the index), requests over loopback.
#include "website/router.h"

#include "base/encoding.h"
#include "blob/stripe_writer.h"
#include "s3/time_forms.h"
#include "website/rules.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "support/stack_fixture.h"
#include "support/http_test_util.h"

namespace quorv::gw {
namespace {

using namespace std::chrono_literals;
using gw::testing::GatewayStack;
using gw::testing::StackOptions;
using gw::testing::LoopbackServer;
using gw::testing::RawClient;
using quorv::testing::HttpRequest;
using quorv::testing::HttpResponse;

// Starts a gateway stack with a fixture control plane and puts the website router behind a second
// loopback server, so both listeners work on the same index and blobs. The request's host names a
// site, the control plane's pointer gives its bucket and prefix, and the file is read from under
// "sites/" and that prefix. Tests store what they need first, then check status, body and headers;
// broken or striped objects have their rows written directly. A raw client is used where header
// order, several requests on one connection or the source address matter. The final test leaves
// the listeners out and calls serve_website itself.
constexpr std::string_view kDomain = "sites.test";

// "demo" is a single-page application with a not-found page and immutable assets; the others
// each lack one of those, "draft" is not ready and "ghost" is unknown to the control plane.
constexpr std::string_view kSites = R"("staticSites": {
  "demo":     {"project":"p1","bucket":"b1","prefix":"v1","spa":true,"notFound":"/404.html","immutable":["assets/**"]},
  "nospa":    {"project":"p1","bucket":"b1","prefix":"v1","notFound":"404.html"},
  "plain":    {"project":"p1","bucket":"b1","prefix":"p"},
  "blank404": {"project":"p1","bucket":"b1","prefix":"p","notFound":"  "},
  "lost":     {"project":"p1","bucket":"b1","prefix":"gone","spa":true,"notFound":"missing.html"},
  "draft":    {"project":"p1","bucket":"b1"}})";

// Splices the sites into the default control-plane state as one more member. This relies on the
// default text ending in its closing brace, with nothing after it, and having a member already,
// because the comma is added unconditionally.
StackOptions with_sites(bool tables = true) {
  StackOptions options;
  options.listener = true;
  options.index_tables = tables;
  options.cplane_state.pop_back();  // the closing brace
  options.cplane_state += ",";
  options.cplane_state += kSites;
  options.cplane_state += "}";
  return options;
}

// Bytes that depend on their position. i * 131 alone would repeat every 256 bytes and make all 256
// KiB stripes identical; the i / 7 term stretches the period to 1792 bytes, so neighbouring
// stripes differ and a swapped pair would show. Byte 1 is 131, and byte 7 is (917 + 1) & 0xff =
// 150.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Gives the names in the order received and spelt as received, so comparing the list also pins
// their lower case.
std::vector<std::string> header_names(const boost::beast::http::response<boost::beast::http::string_body>& res) {
  std::vector<std::string> names;
  for (const auto& field : res) names.emplace_back(field.name_string());
  return names;
}

// The members start in declaration order: the stack first, then the clients and the website server
// that need its ports and state, and last the constructor body, which uploads through `s3`.
// Destruction runs the other way, so the website server goes before the stack it reads from.
class WebsiteEndpoint : public ::testing::Test {
 protected:
  WebsiteEndpoint() {
    // Nothing is stored under the prefix "gone", which leaves "lost" with fallbacks that do not
    // exist. app.js is stored both at the root and under assets/, so that only the path can decide
    // how it is cached.
    for (const auto& [key, body, type] : std::initializer_list<std::tuple<std::string, std::string, std::string>>{
             {"sites/v1/index.html", "<html>app</html>", "text/html"},
             {"sites/v1/docs/index.html", "<p>docs</p>", "text/html"},
             {"sites/v1/guide", "guide file", "text/plain"},
             {"sites/v1/a%20b.html", "escaped", "text/html"},
             {"sites/v1/app.js", "top js", "text/javascript"},
             {"sites/v1/assets/app.js", "asset js", "text/javascript"},
             {"sites/v1/404.html", "<p>gone</p>", "text/html"},
             {"sites/v1/empty", "", "text/plain"},
             {"sites/p/index.html", "plain index", "text/html"},
         }) {
      put_file(key, body, type);
    }
  }

  // A failed ASSERT leaves only this function, so the constructor goes on to the next file.
  // GoogleTest then skips the test body, because a fatal failure was recorded during construction.
  void put_file(const std::string& key, std::string_view body, const std::string& type) {
    quorv::testing::S3Request req;
    req.method = "PUT";
    req.bucket = "b1";
    req.key = key;
    req.headers = {{"content-type", type}};
    auto r = s3.send(req, body);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->status, 200u) << r->body;
  }

  // Stored in stripes of `stripe` bytes; the row is written straight into the index.
  StripedData put_striped(const std::string& bucket, const std::string& key, const std::string& body,
                          std::size_t stripe) {
    // The coroutine reaches its captures through the lambda object, a temporary that lives until
    // the end of this statement. That is long enough because run() returns the task's result and
    // so has finished it by then.
    auto stored = gw.run([&]() -> Task<std::expected<StripedData, StripeWriteError>> {
      StripeWriter writer(gw.state()->blob_store, *gw.state()->inflight, stripe);
      if (auto ok = co_await writer.append(body); !ok) co_return std::unexpected(ok.error());
      co_return co_await writer.finish();
    }());
    // ASSERT needs a function returning void, so failure is recorded here and handled by the
    // return below.
    EXPECT_TRUE(stored);
    if (!stored) return {};
    put_row(S3Object::written_now(bucket, key, static_cast<std::int64_t>(stored->size), stored->etag,
                                  "application/octet-stream", stored->manifest));
    // The registration stays unsettled until the row that refers to the blobs has been written;
    // keep this order.
    stored->registration.settle();
    return std::move(*stored);
  }

  void put_row(const S3Object& row) { ASSERT_TRUE(gw.run(gw.index().put(row))); }

  // A transport failure is recorded and gives a default response, so the caller's own checks still
  // run and no error is dereferenced.
  HttpResponse get(std::optional<std::string> host, std::string target, quorv::testing::HeaderList headers = {},
                   std::string method = "GET") {
    if (host) headers.emplace_back("host", *host);
    HttpRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.headers = std::move(headers);
    auto r = web_client.send(req);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? std::move(*r) : HttpResponse{};
  }
  // host("demo") is "demo.web.sites.test".
  static std::string host(std::string_view app) { return fmt::format("{}.web.{}", app, kDomain); }

  // Built from the running stack's state, so website lookups count against the same cap on
  // control-plane calls that the flood test watches through gw.state().
  std::shared_ptr<const WebsiteState> make_site() {
    auto s = WebsiteState::create(*gw.state(), std::string(kDomain), gw.cplane().url(), gw.cplane().token());
    EXPECT_TRUE(s) << s.error();
    return std::make_shared<const WebsiteState>(std::move(*s));
  }

  std::unique_ptr<GatewayStack> stack = gw::testing::must_start(with_sites());
  GatewayStack& gw = *stack;
  quorv::testing::S3Client s3{quorv::testing::Endpoint{.port = gw.port()},
                              quorv::testing::Credentials{.access_key = std::string(gw::testing::kTenantKey),
                                                          .secret = std::string(gw::testing::kTenantSecret)}};
  LoopbackServer web{website_router(make_site())};
  quorv::testing::HttpClient web_client{"127.0.0.1", web.port()};
};

// For "/settings/profile" on "demo", an Accept with text/html yields the index with 200, while
// application/json yields the not-found page with 404. "/logo.png" gets 404 even with the
// browser's Accept, because it has the shape of a file. "/docs" without its slash is not taken to
// docs/index.html but treated as a route, so it answers with the top index.
TEST_F(WebsiteEndpoint, ServesFilesAndFallbacks) {
  const std::string html = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  struct Case {
    std::string_view app;
    std::string target;
    std::optional<std::string> accept;
    unsigned status;
    std::string_view body;
    std::string_view cache_control;
  } cases[] = {
      {"demo", "/", {}, 200, "<html>app</html>", kRevalidate},
      {"demo", "/docs/", {}, 200, "<p>docs</p>", kRevalidate},
      {"demo", "/guide", html, 200, "guide file", kRevalidate},  // looked up before any fallback
      {"demo", "/a%20b.html", {}, 200, "escaped", kRevalidate},
      {"demo", "/app.js?v=3", {}, 200, "top js", kRevalidate},
      {"demo", "/assets/app.js", {}, 200, "asset js", kImmutable},
      {"demo", "/empty", {}, 200, "", kRevalidate},
      // single-page routes take the index; other misses the not-found page
      {"demo", "/settings/profile", html, 200, "<html>app</html>", kRevalidate},
      {"demo", "/docs", html, 200, "<html>app</html>", kRevalidate},
      {"demo", "/settings/profile", "application/json", 404, "<p>gone</p>", kRevalidate},
      {"demo", "/logo.png", html, 404, "<p>gone</p>", kRevalidate},
      {"nospa", "/settings/profile", html, 404, "<p>gone</p>", kRevalidate},
      // no fallback, a blank not-found page, and fallbacks whose files are missing
      {"plain", "/missing", html, 404, "not found\n", kNoStore},
      {"plain", "/", {}, 200, "plain index", kRevalidate},
      {"blank404", "/missing.png", {}, 404, "not found\n", kNoStore},
      {"lost", "/route", html, 404, "not found\n", kNoStore},
      {"lost", "/x.png", html, 404, "not found\n", kNoStore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app) + " " + c.target);
    quorv::testing::HeaderList headers;
    if (c.accept) headers.emplace_back("accept", *c.accept);
    const auto r = get(host(c.app), c.target, headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("cache-control"), c.cache_control);
    // Only the fixed text answers are no-store; the others come from stored files and must declare
    // their size, including 0 for "/empty".
    if (c.cache_control != kNoStore) {
      EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size()));
    }
  }
}

// A host that is not exactly one ASCII label in front of web.sites.test is an unknown site, 404.
// One that fits but has no pointer, or a pointer without a prefix, is 503. The id "a%2Fb" passes
// as a label: it is lower-cased to a%2fb and its percent sign is escaped, which gives the a%252fb
// counted at the end.
TEST_F(WebsiteEndpoint, FixedAnswers) {
  struct Case {
    std::optional<std::string> host;
    unsigned status;
    std::string_view body;
  } cases[] = {
      {std::nullopt, 404, "unknown site\n"},
      {"127.0.0.1", 404, "unknown site\n"},
      {"d\xc3\xa9mo.web.sites.test", 404, "unknown site\n"},
      {"x.demo.web.sites.test", 404, "unknown site\n"},
      {"demo.web.other.test", 404, "unknown site\n"},
      {"draft.web.sites.test", 503, "site is activating, retry shortly\n"},
      {"ghost.web.sites.test", 503, "site is activating, retry shortly\n"},
      {"a%2Fb.web.sites.test", 503, "site is activating, retry shortly\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("(no host)"));
    const auto r = get(c.host, "/");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    // Comparing optionals also checks that a 404 carries no retry-after at all.
    EXPECT_EQ(r.header("retry-after"), c.status == 503 ? std::optional<std::string_view>("5") : std::nullopt);
  }
  // The id went out as one encoded segment.
  EXPECT_EQ(gw.cplane().count("/v1/object-storage/static-sites/a%252fb"), 1u);
  // Upper case and a port name the same site.
  EXPECT_EQ(get("DEMO.web.Sites.Test:8443", "/").status, 200u);
}

TEST_F(WebsiteEndpoint, FullAnswersCarryTheirHeadersInOrder) {
  const auto row = gw.index().get("b1", "sites/v1/index.html");
  ASSERT_TRUE(row && *row);
  const std::vector<std::string> order = {"etag",         "content-type", "last-modified",
                                          "cache-control", "accept-ranges", "access-control-allow-origin",
                                          "content-length", "x-quorv-site"};
  RawClient raw(web.port());
  const std::string head = "HEAD / HTTP/1.1\r\nhost: demo.web.sites.test\r\n\r\n";
  // The three requests are sent at once, so each read must stop exactly at the end of its own
  // answer for the next one to parse.
  raw.send("GET / HTTP/1.1\r\nhost: demo.web.sites.test\r\n\r\n" + head + head);
  for (bool is_head : {false, true}) {
    SCOPED_TRACE(is_head ? "HEAD" : "GET");
    // A HEAD answer declares a length but sends no body; without the flag the reader would take
    // the following answer for that body.
    const auto res = raw.read(is_head);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(header_names(res), order);
    EXPECT_EQ(res["etag"], "\"" + (*row)->etag + "\"");
    EXPECT_EQ(res["content-type"], "text/html");
    EXPECT_EQ(res["last-modified"], http_date((*row)->created_at));
    EXPECT_EQ(res["accept-ranges"], "bytes");
    // The index is 6 + 3 + 7 = 16 bytes, and HEAD must report the same length as GET.
    EXPECT_EQ(res["content-length"], "16");
    EXPECT_EQ(res["x-quorv-site"], "v1");
    EXPECT_EQ(res.body(), is_head ? "" : "<html>app</html>");
  }
  // The HEAD answers left nothing behind on the connection.
  EXPECT_EQ(raw.read(true).result_int(), 200u);
  // Stray body bytes after a HEAD answer would stand in front of this answer's status line and
  // break its parsing.
  raw.send("GET /guide HTTP/1.1\r\nhost: demo.web.sites.test\r\n\r\n");
  EXPECT_EQ(raw.read().body(), "guide file");
}

TEST_F(WebsiteEndpoint, ConditionalRequestsAndRanges) {
  // The validators sent back below are taken from a real answer, so they match the stored index.
  const auto first = get(host("demo"), "/");
  const std::string etag(first.header("etag").value_or(""));
  const std::string date(first.header("last-modified").value_or(""));
  ASSERT_FALSE(etag.empty());

  // The W/ form has to match as well, since If-None-Match compares weakly. The range case must
  // receive the whole body with 200, not a 206.
  struct Case {
    std::string method;
    std::string target;
    std::string header;
    std::string value;
    unsigned status;
  } cases[] = {
      {"GET", "/", "if-none-match", etag, 304},
      {"HEAD", "/", "if-none-match", "W/" + etag, 304},
      {"GET", "/", "if-modified-since", date, 304},
      {"GET", "/", "if-none-match", "\"other\"", 200},
      {"GET", "/deep/route", "if-none-match", etag, 304},  // the single-page index revalidates too
      {"GET", "/", "range", "bytes=0-1", 200},             // ranges are not served
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.header + ": " + c.value);
    RawClient raw(web.port());
    raw.send(fmt::format("{} {} HTTP/1.1\r\nhost: demo.web.sites.test\r\naccept: text/html\r\n{}: {}\r\n\r\n",
                         c.method, c.target, c.header, c.value));
    const auto res = raw.read(c.method == "HEAD" || c.status == 304);
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status == 304) {
      std::vector<std::string> names = {"etag", "last-modified", "cache-control", "access-control-allow-origin"};
      if (c.target != "/") names.emplace_back("vary");  // a route's answer follows its accept
      // The comparison is exact: a 304 leaves out the content-type, accept-ranges, content-length
      // and x-quorv-site that a full answer carries.
      EXPECT_EQ(header_names(res), names);
      EXPECT_EQ(res["etag"], etag);
      EXPECT_EQ(res["cache-control"], kRevalidate);
    } else {
      EXPECT_EQ(res.body(), "<html>app</html>");
    }
  }

  // A not-found page is never answered 304.
  const auto page = get(host("demo"), "/nothing.png");
  ASSERT_EQ(page.status, 404u);
  const std::string page_etag(page.header("etag").value_or(""));
  // Returns whatever etag the page carried, the value most likely to be mistaken for a match.
  const auto again = get(host("demo"), "/nothing.png", {{"if-none-match", page_etag}});
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, "<p>gone</p>");
}

// A shared cache keys on the URL: an answer chosen by Accept must say so, or a browser may get
// the not-found page another client's Accept chose.
TEST_F(WebsiteEndpoint, AnswersChosenByAcceptVaryWithIt) {
  const std::string html = "text/html,application/xhtml+xml,*/*;q=0.8";
  const std::string etag(get(host("demo"), "/").header("etag").value_or(""));
  // `varies` is true for a missed route on a single-page site however it ends: index, not-found
  // page, plain 404 or 304, and also when the request has no Accept. A trailing slash, as in
  // "/settings/", does not change that.
  struct Case {
    std::string_view app;
    std::string target;
    quorv::testing::HeaderList headers;
    unsigned status;
    bool varies;
  } cases[] = {
      // a single-page site's missed route: the index or a 404, by Accept
      {"demo", "/settings/profile", {{"accept", html}}, 200, true},
      {"demo", "/settings/profile", {{"accept", "application/json"}}, 404, true},
      {"demo", "/settings/profile", {}, 404, true},
      {"demo", "/settings/", {{"accept", html}}, 200, true},
      {"demo", "/settings/profile", {{"accept", html}, {"if-none-match", etag}}, 304, true},
      {"lost", "/route", {{"accept", html}}, 404, true},  // the index is missing: the plain 404
      {"lost", "/route", {}, 404, true},
      // files found, file-shaped misses and sites without the fallback answer alike for all
      {"demo", "/", {{"accept", html}}, 200, false},
      {"demo", "/guide", {{"accept", html}}, 200, false},
      {"demo", "/guide", {}, 200, false},
      {"demo", "/logo.png", {{"accept", html}}, 404, false},
      {"nospa", "/settings/profile", {{"accept", html}}, 404, false},
      {"plain", "/missing", {{"accept", html}}, 404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app) + " " + c.target + (c.headers.empty() ? "" : " " + c.headers.front().second));
    const auto r = get(host(c.app), c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    // Collected in a list, so a repeated or additional Vary fails just as a missing one does.
    std::vector<std::string> vary;
    for (const auto& [name, value] : r.headers) {
      if (iequals_ascii(name, "vary")) vary.push_back(value);
    }
    EXPECT_EQ(vary, c.varies ? std::vector<std::string>{"Accept"} : std::vector<std::string>{});
  }
}

TEST_F(WebsiteEndpoint, TwoHostHeadersAreRefused) {
  // The first case repeats the same value: even duplicates that agree are refused. The other
  // spellings show that the header name is matched without regard to case.
  for (const std::string_view second : {"host: demo.web.sites.test", "Host: plain.web.sites.test", "HOST: x"}) {
    SCOPED_TRACE(second);
    RawClient raw(web.port());
    // Written as raw text, so both host lines reach the server exactly as spelt.
    raw.send(fmt::format("GET / HTTP/1.1\r\nhost: demo.web.sites.test\r\n{}\r\n\r\n", second));
    const auto res = raw.read();
    EXPECT_EQ(res.result_int(), 400u);
    EXPECT_EQ(res["content-type"], kPlainText);
    EXPECT_EQ(res["cache-control"], kNoStore);
    EXPECT_EQ(res.body(), "more than one host header\n");
  }
}

TEST_F(WebsiteEndpoint, OnlyGetAndHeadAreServed) {
  // OPTIONS is among the refused methods, so a CORS preflight gets 405 too.
  for (const std::string method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    for (const std::string target : {"/", "/index.html"}) {
      SCOPED_TRACE(method + " " + target);
      const auto r = get(host("demo"), target, {}, method);
      EXPECT_EQ(r.status, 405u);
      const std::string allow(r.header("allow").value_or(""));
      // For these targets Allow is checked by content and the body is empty; targets that match no
      // route get a fixed Allow and a text body, checked below.
      EXPECT_NE(allow.find("GET"), std::string::npos);
      EXPECT_NE(allow.find("HEAD"), std::string::npos);
      EXPECT_EQ(allow.find("POST"), std::string::npos);
      EXPECT_EQ(r.body, "");
    }
  }
  // A target that is not a path matches no route at all.
  for (const std::string target : {"*", "http://demo.web.sites.test/"}) {
    // In HTTP the asterisk form belongs to OPTIONS. The absolute form goes out with GET, to show
    // that even a served method is answered 405 for such a target.
    const auto r = get(host("demo"), target, {}, target == "*" ? "OPTIONS" : "GET");
    EXPECT_EQ(r.status, 405u);
    EXPECT_EQ(r.header("allow"), "GET, HEAD");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.body, "method not allowed\n");
  }
}

// An answer that declared more bytes than it delivers must not leave the connection open: a
// keep-alive client would read the next answer as the rest of this body.
TEST_F(WebsiteEndpoint, ABodyCutShortEndsTheConnectionOnBothListeners) {
  // 3000 bytes in stripes of 1000 make three blobs. With the second one erased, the first 1000
  // bytes can still be sent before the fault is met.
  const std::string body = pattern(3000);
  const auto striped = put_striped("b1", "sites/v1/cut", body, 1000);
  gw.blob_server().erase(striped.manifest[1].pg, striped.manifest[1].blob);
  // The row claims 10 bytes but names no blobs, so the answer ends before its first body byte.
  put_row(S3Object::written_now("b1", "sites/v1/hollow", 10, "e", "text/plain", {}));
  // The same two objects again in the bucket "pub", which the S3 cases read without a signature.
  const auto public_copy = put_striped("pub", "cut", body, 1000);
  gw.blob_server().erase(public_copy.manifest[1].pg, public_copy.manifest[1].blob);
  put_row(S3Object::written_now("pub", "hollow", 10, "e", "text/plain", {}));

  struct Case {
    std::string_view name;
    std::uint16_t port;
    std::string request;
    std::size_t delivered;
  } cases[] = {
      {"website, missing blob", web.port(), "GET /cut HTTP/1.1\r\nhost: demo.web.sites.test\r\n\r\n", 1000},
      {"website, empty manifest", web.port(), "GET /hollow HTTP/1.1\r\nhost: demo.web.sites.test\r\n\r\n", 0},
      {"s3, missing blob", gw.port(), "GET /pub/cut HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n", 1000},
      {"s3, empty manifest", gw.port(), "GET /pub/hollow HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(c.port);
    // A second request waits on the same connection; it must never be answered.
    raw.send(c.request + c.request);
    const std::string all = raw.read_rest();  // until the server closes
    const std::size_t head_end = all.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << all;
    // The status is still 200, because the head is sent before the missing data is noticed;
    // closing the connection is the only signal left.
    EXPECT_TRUE(all.starts_with("HTTP/1.1 200")) << all.substr(0, head_end);
    // The 4 is the blank line that ends the head; what remains is the body actually delivered.
    EXPECT_EQ(all.size() - head_end - 4, c.delivered);
    // The search starts at 1 to step over the first status line; a match would be an answer to the
    // second request.
    EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos);
  }
}

TEST_F(WebsiteEndpoint, LargeObjectsStreamAsTheClientReads) {
  constexpr std::size_t kStripe = 256 * 1024;
  const std::string body = pattern(20 << 20);
  put_striped("b1", "sites/v1/big.bin", body, kStripe);
  // 20 MiB in stripes of 256 KiB is 80 blobs, so the bound checked during the pause is 40.
  const std::uint64_t blobs = body.size() / kStripe;
  auto& server = gw.blob_server();
  // Counts are taken as differences, so reads made before this request do not matter.
  const auto gets_before = server.count(quorv::testing::BlobOp::Get);

  RawClient raw(web.port(), 60s);
  // A small receive window: what the client does not read stays with the server.
  const int window = 64 * 1024;
  ::setsockopt(raw.socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  raw.send("GET /big.bin HTTP/1.1\r\nhost: demo.web.sites.test\r\n\r\n");
  // Nothing is read during the pause. A server that ignored the client's pace would use it to
  // fetch on past the bound.
  std::this_thread::sleep_for(500ms);
  // The queue, the blob in hand, the one asked ahead and the socket buffers: far from all of it.
  EXPECT_LE(server.count(quorv::testing::BlobOp::Get) - gets_before, blobs / 2);

  const auto res = raw.read();
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res["content-length"], std::to_string(body.size()));
  // EXPECT_TRUE on the comparison keeps a failure from printing both 20 MiB bodies.
  EXPECT_TRUE(res.body() == body);
  // Exactly 80 reads in total: each blob was fetched once, with none repeated after the stall.
  EXPECT_EQ(server.count(quorv::testing::BlobOp::Get) - gets_before, blobs);
}

// Lookups of sites that do not exist, from one address and held by the control plane: that
// address holds its share of the cap on control-plane calls and is told to retry beyond it, and a
// site never asked for before is still served to another address.
TEST_F(WebsiteEndpoint, ASiteFloodFromOneAddressLeavesOthersServed) {
  // The held path is a prefix: it stops the lookups of flood0, flood1 and so on, while "plain" and
  // "nospa" are answered as usual.
  gw.cplane().hold("/v1/object-storage/static-sites/flood");
  const auto& calls = gw.state()->cplane_calls;
  std::vector<std::unique_ptr<RawClient>> flood;
  // Twelve more than the cap, so some lookups must be refused however large the address's share
  // is. Each asks for a different site, because overlapping lookups of one site would share a
  // single call.
  for (std::size_t i = 0; i < calls->cap() + 12; ++i) {
    flood.push_back(std::make_unique<RawClient>(web.port(), 30s, "127.0.0.2"));
    flood.back()->send("GET / HTTP/1.1\r\nhost: flood" + std::to_string(i) + ".web.sites.test\r\n\r\n");
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // A lookup is either running or refused, so once the two counts add up to the number of
  // connections every request has been decided. The deadline turns a lost one into a failure, not
  // a hang.
  while (calls->running() + calls->refusals() < flood.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(calls->running() + calls->refusals(), flood.size());

  RawClient other(web.port(), 30s, "127.0.0.3");
  other.send("GET / HTTP/1.1\r\nhost: plain.web.sites.test\r\n\r\n");
  // "plain" has not been looked up before, so serving it takes a control-plane call of its own:
  // the flood has left room for one.
  EXPECT_EQ(other.read().result_int(), 200u);

  RawClient more(web.port(), 30s, "127.0.0.2");
  // "nospa" exists and would be served to another address. The refusal is due to the sender's
  // used-up share, which is why the body says busy and retry-after is 1, not the 5 of a site that
  // is activating.
  more.send("GET / HTTP/1.1\r\nhost: nospa.web.sites.test\r\n\r\n");
  const auto refused = more.read();
  EXPECT_EQ(refused.result_int(), 503u);
  EXPECT_EQ(refused.body(), "busy, retry shortly\n");
  EXPECT_EQ(refused["retry-after"], "1");
  EXPECT_EQ(refused["cache-control"], "no-store");

  // The held lookups must be released before the reads below, which would otherwise wait for
  // answers that cannot come.
  gw.cplane().release("/v1/object-storage/static-sites/flood");
  // Both groups end in 503, for different reasons: the lookups that ran found no such site, and
  // the rest were refused as busy.
  for (auto& f : flood) EXPECT_EQ(f->read().result_int(), 503u);
}

TEST(WebsiteIndexFailure, ReadsAsAMissingFile) {
  // Without the index tables every lookup fails.
  const auto stack = gw::testing::must_start(with_sites(/*tables=*/false));
  ASSERT_TRUE(stack);
  auto site = WebsiteState::create(*stack->state(), std::string(kDomain), stack->cplane().url(), stack->cplane().token());
  ASSERT_TRUE(site) << site.error();
  const HeaderList headers{{"host", "demo.web.sites.test"}, {"accept", "text/html"}};
  // "demo" has both a single-page index and a not-found page, so the targets lead through the
  // direct lookup and either fallback.
  for (const std::string_view target : {"/", "/deep/route", "/logo.png"}) {
    const Response res = stack->run(serve_website(*site, "GET", target, headers));
    // An index error is not reported as a server error: the fallback lookups fail in the same way,
    // and what is left is the plain 404.
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_EQ(res.body, "not found\n") << target;
  }
}

}  // namespace
}  // namespace quorv::gw

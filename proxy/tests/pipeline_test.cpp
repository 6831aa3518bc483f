// The pipeline end to end against a scripted provider: what the proxy refuses itself, what
// reaches the provider, and what the tenant gets back.
#include "proxy/delete_document.h"
#include "proxy/pipeline.h"
#include "proxy/relay.h"
#include "proxy/sigv4.h"

#include "base/crypto.h"
#include "base/log.h"
#include "testing/scripted_server.h"
#include "test_streams.h"
#include "testing/closed_port.h"
#include "testing/run.h"
#include "testing/s3_signer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>

namespace quorv::proxy {
namespace {

using quorv::testing::answer;
using quorv::testing::Answer;
using quorv::testing::hang;
using quorv::testing::raw;
using quorv::testing::Received;
using quorv::testing::ScriptedServer;
using quorv::testing::Credentials;
using quorv::testing::Endpoint;
using quorv::testing::Payload;
using quorv::testing::Prepared;
using quorv::testing::S3Request;
using quorv::testing::Signer;

// Differs from the tenant's name "photos", so a test can tell which side's name appears in a
// request or an answer.
constexpr std::string_view kPhysical = "phys-photos";

// The defaults leave room for tests that are not about limits. Many tests end by checking that 100
// permits are available again, so changing max_in_flight here means changing those checks too.
struct Options {
  std::string physical{kPhysical};
  std::uint32_t rate = 250;
  std::size_t max_in_flight = 100;
};

// Builds a catalog in which each kind of bucket refusal can occur: "elsewhere" exists but is not
// granted to AKT, while "gone" is granted but does not exist. All three buckets share one backend
// and one credential, so the provider's signature alone would not keep them apart.
std::shared_ptr<ProxyState> make_state(const ScriptedServer& provider, const Options& o = {}) {
  auto backend = std::make_shared<Backend>();
  backend->id = "b1";
  backend->endpoint = "http://127.0.0.1:" + std::to_string(provider.port());
  backend->region = "eu-1";
  backend->credential = {"PROVIDERKEY", "provider-secret"};
  Catalog catalog;
  catalog.buckets["photos"] = BucketRef{"photos", o.physical, backend, backend->credential};
  catalog.buckets["docs"] = BucketRef{"docs", "phys-docs", backend, backend->credential};
  catalog.buckets["elsewhere"] = BucketRef{"elsewhere", "phys-else", backend, backend->credential};
  catalog.keys["AKT"] = TenantKey{"AKT", "tenant-secret", {"photos", "docs", "gone"}};
  auto client = HttpClient::create();
  return ProxyState::with_limits(std::move(catalog), std::move(*client), "gw.example", o.rate, o.max_in_flight);
}

// The defaults match the key that make_state registers. Passing another secret gives a known key
// with a bad signature; passing another key gives one the catalog does not hold.
Signer tenant(std::string key = "AKT", std::string secret = "tenant-secret") {
  return Signer(Endpoint{"127.0.0.1", 9000, "gw.example", quorv::testing::Addressing::Path},
                Credentials{std::move(key), std::move(secret)});
}

// A request as the gateway's router hands it over: path, query, and bucket and key read from
// them (the key from the whole path when a virtual host names the bucket).
ProxyRequest read_target(std::string method, std::string_view target, HeaderPairs headers,
                         std::optional<std::string> vhost = std::nullopt) {
  // Without a '?' the search gives npos, and substr(0, npos) takes the whole target as the path.
  const std::size_t q = target.find('?');
  ProxyRequest r;
  r.method = std::move(method);
  r.path = std::string(target.substr(0, q));
  // The npos test is needed because npos + 1 wraps to 0 and would copy the whole target into the
  // query.
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  r.where = split_target(r.path);
  // Leading slashes are dropped, so "//k" gives the key "k". For an empty path or one made of
  // slashes alone the search gives npos, and the min turns that into the path's length;
  // substr(npos) would throw instead of giving an empty key.
  if (vhost) r.where = Target{*vhost, std::string(r.path.substr(std::min(r.path.find_first_not_of('/'), r.path.size())))};
  r.headers = std::move(headers);
  return r;
}

// Turns a signed request into what forward takes. The length is appended after signing, from the
// bytes actually sent, so a caller can pass a body other than the one signed, as the tampering
// tests do.
ProxyRequest request_of(const Prepared& p, std::string body = {}) {
  ProxyRequest r = read_target(p.method, p.target, p.headers);
  // PUT and POST carry a length even when the body is empty, as "content-length: 0"; other methods
  // get one only with a body.
  if (!body.empty() || p.method == "PUT" || p.method == "POST")
    r.headers.emplace_back("content-length", std::to_string(body.size()));
  r.body = test::scripted(test::pieces(body, 1000));
  return r;
}

// The digest is taken from the same bytes that are sent, and signing has to come first because the
// body is moved away in the next statement.
ProxyRequest signed_request(S3Request req, std::string body = {}) {
  const Prepared p = tenant().sign(req, Payload::hashed(body));
  return request_of(p, std::move(body));
}

// One io_context for every call: a streamed answer's connection outlives the call that made it.
boost::asio::io_context& io() {
  // Built at first use and destroyed at program exit, so it outlives the states and unread streams
  // that tests hold as locals.
  static boost::asio::io_context context;
  return context;
}

// Blocks until the forward has finished, so the caller can check permits and provider records at
// once. A streamed body is still unread at that point and is drained with body_of.
ForwardResult run_forward(const std::shared_ptr<ProxyState>& state, ProxyRequest req,
                          std::optional<std::string> vhost = std::nullopt) {
  // Only the bucket and key are read again for a virtual host. The path, query and headers stay
  // exactly as they were signed, since the signature is checked against them.
  if (vhost) req.where = read_target(req.method, req.path, {}, vhost).where;
  return quorv::testing::run_until_done(io(), forward(state, std::move(req)));
}

// The provider's request line and the value of one header.
std::string request_line(const Received& r) { return r.head.substr(0, r.head.find("\r\n")); }
// Looks a header up by its lower-case name and returns the first match, or nullopt when it is
// absent. The search runs on a lowered copy, but the value is cut from the original so its case
// survives; the offsets agree because lowering maps byte to byte.
std::optional<std::string> header_of(const Received& r, std::string name) {
  std::string lower = r.head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The line break before the name and the colon after it keep "host" from matching inside a
  // longer name or a value.
  const auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return std::nullopt;
  // Skips the two bytes of the line break, the name and the colon: for "host" the value starts 7
  // bytes after the match.
  const auto from = at + 3 + name.size();
  std::string v = r.head.substr(from, r.head.find("\r\n", from) - from);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

// Reads a buffered or a streamed body alike. Draining a stream uses it up, so a response can be
// read this way once.
std::string body_of(ProxyResponse& r) {
  if (!r.stream) return r.body;
  // The coroutine uses its captures through the closure object, which is a temporary. It lives
  // until the end of this return statement, and run_until_done has finished the coroutine by then;
  // storing the task for later would leave it with a dead closure.
  return quorv::testing::run_until_done(io(), [&]() -> Task<std::string> {
    std::string all;
    for (;;) {
      StreamItem item = co_await r.stream->next();
      // Either an empty outer or an empty inner value ends the loop, so a body that stops early
      // comes back short and the caller's comparison fails.
      if (!item || !*item) break;
      all += **item;
    }
    co_return all;
  }());
}

// Compares names exactly, without folding case, and returns the first match. Callers pass
// lower-case names.
std::optional<std::string> response_header(const ProxyResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return std::nullopt;
}

// Every case must be refused by the proxy alone. The provider would answer 200, so a request that
// slipped through would turn up as a success and as a connection. All cases share one state, which
// lets the last check catch a permit lost by any of them.
TEST(Forward, RefusalsBeforeTheProvider) {
  ScriptedServer provider([](const Received&) { return answer("200 OK"); });
  const Signer wrong = tenant("AKT", "not-the-secret");
  const Signer stranger = tenant("AKX", "x");
  // An empty code, message or resource means that field is not compared, not that it must be
  // empty.
  struct Case {
    std::string name;
    ProxyRequest request;
    std::uint16_t status;
    std::string code;
    std::string message;  // empty: not checked
    std::string resource;
  };
  // These requests are refused on the form of the header, before a signature could matter, so they
  // are built by hand rather than signed.
  auto with_auth = [](std::string value) {
    return read_target("GET", "/photos/k", {{"host", "gw.example:9000"}, {"authorization", std::move(value)}});
  };
  std::vector<Case> cases;
  cases.push_back({"no authorization", read_target("GET", "/photos/k", {{"host", "h"}}), 403, "AccessDenied",
                   "an AWS4-HMAC-SHA256 Authorization header is required", ""});
  // A value with a control byte is answered like a missing header, while the printable "Basic abc"
  // in the next case is reported as malformed.
  cases.push_back({"unprintable authorization", with_auth("AWS4-HMAC-SHA256 Credential=AKT/\x01"), 403, "AccessDenied",
                   "an AWS4-HMAC-SHA256 Authorization header is required", ""});
  cases.push_back({"garbled authorization", with_auth("Basic abc"), 403, "AccessDenied", "malformed Authorization header", ""});
  cases.push_back({"presigned without credential", read_target("GET", "/photos/k?X-Amz-Signature=ab", {}), 403,
                   "AccessDenied", "malformed X-Amz-Credential", ""});
  // The presigned parameter is recognised by exact case. In lower case it is an ordinary
  // parameter, so the request falls through to the header check and is refused for having no
  // Authorization header.
  cases.push_back({"signature name in other case is not presigned",
                   read_target("GET", "/photos/k?x-amz-signature=ab", {}), 403, "AccessDenied",
                   "an AWS4-HMAC-SHA256 Authorization header is required", ""});
  // The key is looked up before the signature can be checked, so an unknown key and a wrong secret
  // give different codes.
  cases.push_back({"unknown key", request_of(stranger.sign({"GET", "photos", "k"}, Payload::hashed(""))), 403,
                   "InvalidAccessKeyId", "unknown access key", ""});
  cases.push_back({"wrong secret", request_of(wrong.sign({"GET", "photos", "k"}, Payload::hashed(""))), 403,
                   "SignatureDoesNotMatch", "", ""});
  // The grant is for "photos", and names are compared by exact case.
  cases.push_back({"bucket of another case", signed_request({"GET", "Photos", "k"}), 403, "AccessDenied",
                   "this access key is not authorised for the requested bucket", "/Photos"});
  cases.push_back({"bucket not granted", signed_request({"GET", "elsewhere", "k"}), 403, "AccessDenied",
                   "this access key is not authorised for the requested bucket", "/elsewhere"});
  // The grant check passes here and the catalog lookup fails, which gives 404 rather than the 403
  // of a bucket without a grant.
  cases.push_back({"granted bucket gone from the catalog", signed_request({"GET", "gone", "k"}), 404, "NoSuchBucket", "",
                   "/gone"});
  cases.push_back({"sub-resource", signed_request({"GET", "photos", "", {{"acl", ""}}}), 501, "NotImplemented", "", ""});
  // PUT and DELETE on a bare bucket are recognised operations that the proxy declines, hence 405
  // and not the 501 of an unsupported request.
  cases.push_back({"create bucket", signed_request({"PUT", "photos", ""}), 405, "MethodNotAllowed",
                   "bucket lifecycle is managed through the quorv API, not the S3 endpoint", "/photos"});
  cases.push_back({"delete bucket", signed_request({"DELETE", "photos", ""}), 405, "MethodNotAllowed", "", "/photos"});
  // The grant on the destination is not enough: the source bucket needs one as well. Only the
  // status is compared.
  cases.push_back({"copy from a bucket not granted",
                   signed_request({"PUT", "photos", "k", {}, {{"x-amz-copy-source", "/elsewhere/src"}}}), 403, "", "", ""});

  const auto state = make_state(provider);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request owns its body stream and is moved into the call, so a case can be run only once.
    auto result = run_forward(state, std::move(c.request));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, c.status);
    if (!c.code.empty()) {
      EXPECT_EQ(result.error().code, c.code);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message, c.message);
    }
    if (!c.resource.empty()) {
      EXPECT_EQ(result.error().resource, c.resource);
    }
    EXPECT_TRUE(std::regex_match(result.error().request_id, std::regex("[0-9A-F]{16}")));
  }
  // No connection at all, not merely no request: the proxy must decide before it dials.
  EXPECT_EQ(provider.connections(), 0);
  EXPECT_EQ(state->in_flight.available(), 100u);
}

// With no bucket in the path the method makes no difference: even PUT and DELETE get the listing.
// It holds the tenant's names of granted buckets, so "elsewhere" must not show although the
// catalog has it.
TEST(Forward, EmptyBucketListsTheKeysBucketsForAnyMethod) {
  ScriptedServer provider([](const Received&) { return answer("200 OK"); });
  const auto state = make_state(provider);
  for (std::string method : {"GET", "PUT", "DELETE"}) {
    auto result = run_forward(state, signed_request({method, "", ""}));
    ASSERT_TRUE(result.has_value()) << method;
    EXPECT_EQ(result->status, 200);
    EXPECT_NE(result->body.find("<Name>photos</Name>"), std::string::npos);
    EXPECT_NE(result->body.find("<Name>docs</Name>"), std::string::npos);
    EXPECT_EQ(result->body.find("elsewhere"), std::string::npos);
  }
  EXPECT_EQ(provider.connections(), 0);
}

TEST(Forward, RateAndInFlightLimitsAnswerSlowDown) {
  ScriptedServer provider([](const Received&) { return answer("200 OK"); });
  {
    // A rate of 1 lets the first request through and refuses the second, which follows at once.
    // The in-flight limit keeps its default of 100, so it cannot be the cause.
    const auto state = make_state(provider, {.rate = 1});
    EXPECT_TRUE(run_forward(state, signed_request({"HEAD", "photos", "k"})).has_value());
    auto refused = run_forward(state, signed_request({"HEAD", "photos", "k"}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().status, 503);
    EXPECT_EQ(refused.error().message, "this client is exceeding its request rate; slow down");
  }
  {
    // With no permits at all even the first request is refused, and the rate limit is still at its
    // default.
    const auto state = make_state(provider, {.max_in_flight = 0});
    auto refused = run_forward(state, signed_request({"HEAD", "photos", "k"}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().status, 503);
    EXPECT_EQ(refused.error().code, "SlowDown");
    EXPECT_EQ(refused.error().message, "the storage backend is saturated; slow down");
  }
  // The single connection belongs to the first request of the rate block; neither refusal reached
  // the provider.
  EXPECT_EQ(provider.connections(), 1);
}

// Every bucket of a backend is signed with one credential: a key or copy source that a provider
// could resolve into another bucket is refused before anything is signed, for every operation
// that names a key and in every addressing style, while keys that merely hold dots go through.
TEST(Forward, KeysWithDotSegmentsNeverReachTheProvider) {
  ScriptedServer provider([](const Received&) { return answer("200 OK"); });
  // Hundreds of requests in a moment: the rate limit is not what is tested here.
  const auto state = make_state(provider, {.rate = 1'000'000});
  // Puts the bucket in the host name, so the whole path is the key and a leading ".." has no
  // bucket segment before it.
  const Signer vhost(Endpoint{"127.0.0.1", 9000, "gw.example", quorv::testing::Addressing::VirtualHost},
                     Credentials{"AKT", "tenant-secret"});
  struct Op {
    std::string name, method;
    std::vector<std::pair<std::string, std::string>> query;
    bool copies = false;
  };
  // The second half of the test picks entries by position: ops[0] has to stay GetObject and ops[9]
  // CopyObject.
  const std::vector<Op> ops = {
      {"GetObject", "GET"},
      {"HeadObject", "HEAD"},
      {"PutObject", "PUT"},
      {"DeleteObject", "DELETE"},
      {"CreateMultipartUpload", "POST", {{"uploads", ""}}},
      {"UploadPart", "PUT", {{"partNumber", "1"}, {"uploadId", "u1"}}},
      {"CompleteMultipartUpload", "POST", {{"uploadId", "u1"}}},
      {"AbortMultipartUpload", "DELETE", {{"uploadId", "u1"}}},
      {"ListParts", "GET", {{"uploadId", "u1"}}},
      {"CopyObject", "PUT", {}, true},
      {"UploadPartCopy", "PUT", {{"partNumber", "1"}, {"uploadId", "u1"}}, true},
  };
  // Wire forms, as the request path carries them.
  const std::vector<std::string> climbing = {
      "../phys-else/secret",        "%2e%2e/phys-else/secret", "%2E%2e/phys-else/secret", "..%2Fphys-else%2Fsecret",
      "a%2F..%2F..%2Fphys-else%2Fs", "a/./b",                  "..",                      "+..+/phys-else/secret",
  };
  // Returns the request together with the bucket name for run_forward. Only the virtual-host style
  // needs that name, since there the path does not hold it.
  auto request = [&](const std::string& style, const Op& op, const std::string& key,
                     const std::string& source) -> std::pair<ProxyRequest, std::optional<std::string>> {
    S3Request req{op.method, "photos", key, op.query};
    // The keys are already in wire form. Encoding them again would turn "%2e" into "%252e", which
    // decodes once to an ordinary name and would miss the rule under test.
    req.key_encoded = true;
    if (op.copies) req.headers.emplace_back("x-amz-copy-source", source);
    if (style == "virtual-host") return {request_of(vhost.sign(req, Payload::hashed(""))), "photos"};
    if (style == "presigned") return {request_of(tenant().presign(req, 600, quorv::testing::unix_now())), std::nullopt};
    return {request_of(tenant().sign(req, Payload::hashed(""))), std::nullopt};
  };
  // A bad key and a bad copy source give the same status, code and message, so the resource tells
  // them apart: the key's own path for the first, empty for the second. A failed ASSERT leaves
  // only this lambda, so the remaining combinations still run.
  auto expect_refused = [&](std::pair<ProxyRequest, std::optional<std::string>> r, const std::string& resource) {
    auto result = run_forward(state, std::move(r.first), std::move(r.second));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, 400);
    EXPECT_EQ(result.error().code, "InvalidRequest");
    EXPECT_EQ(result.error().message,
              "an object key with a '.' or '..' path segment is not supported by this endpoint");
    EXPECT_EQ(result.error().resource, resource);
  };
  // Makes 294 requests: three styles, each with 11 operations times 8 keys plus 2 copying
  // operations times 5 sources. The default rate of 250 might refuse some of them with 503 instead
  // of the expected 400.
  for (const std::string style : {"path", "virtual-host", "presigned"}) {
    for (const Op& op : ops) {
      for (const std::string& key : climbing) {
        SCOPED_TRACE(style + " " + op.name + " " + key);
        // Copying operations get a harmless source here, so the refusal can only come from the
        // key.
        expect_refused(request(style, op, key, "/docs/src"), "/photos/" + key);
      }
      if (!op.copies) continue;
      // The key is now harmless and the source is not. The source with "?versionId=1" checks that
      // a version suffix does not hide the dot segment before it.
      for (const std::string source : {"/docs/../phys-else/secret", "docs/%2e%2E/phys-else/secret",
                                       "/docs/a%2F..%2F..%2Fphys-else%2Fsecret", "/docs/..?versionId=1",
                                       "/docs/+..+/phys-else/secret"}) {
        SCOPED_TRACE(style + " " + op.name + " from " + source);
        expect_refused(request(style, op, "k", source), "");
      }
    }
  }
  EXPECT_EQ(provider.connections(), 0);
  EXPECT_EQ(state->in_flight.available(), 100u);

  // The counterpart: keys that only contain dots must arrive in the spelling the tenant used.
  // "%2ehidden" goes out as "/phys-photos/%2ehidden", neither decoded nor encoded twice.
  for (const std::string style : {"path", "virtual-host", "presigned"}) {
    for (const std::string key : {"a..b", ".hidden", "x/.../y", "..a/b..", "%2ehidden"}) {
      SCOPED_TRACE(style + " " + key);
      auto get = request(style, ops[0], key, {});
      auto result = run_forward(state, std::move(get.first), std::move(get.second));
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(request_line(provider.received().back()), "GET /phys-photos/" + key + " HTTP/1.1");
    }
    auto copied = request(style, ops[9], "k", "/docs/a..b/.hidden");
    ASSERT_TRUE(run_forward(state, std::move(copied.first), std::move(copied.second)).has_value());
    // The tenant's bucket "docs" becomes its physical name in the copy source, while the key part
    // is kept as it was.
    EXPECT_EQ(header_of(provider.received().back(), "x-amz-copy-source"), "/phys-docs/a..b/.hidden");
  }
}

// What the provider sees of a forwarded request.
TEST(Forward, ShapesTheOutboundRequest) {
  ScriptedServer provider([](const Received&) { return answer("200 OK", "data"); });
  const auto state = make_state(provider);
  const std::string host = "127.0.0.1:" + std::to_string(provider.port());
  const std::string empty_sha = sigv4::sha256_hex("");
  // A header paired with nullopt must be absent from the provider's request; one paired with a
  // text must match it exactly.
  struct Case {
    std::string name;
    ProxyRequest request;
    std::optional<std::string> vhost;
    std::string line;  // the provider's request line
    std::vector<std::pair<std::string, std::optional<std::string>>> headers;  // nullopt: absent
    std::string body;
  };
  std::vector<Case> cases;
  {
    // The first range is signed. The two headers below are added after signing, so the signature
    // does not cover them.
    auto signed_get = signed_request({"GET", "photos", "a/b.txt", {}, {{"range", "bytes=0-1"}}});
    signed_get.headers.emplace_back("range", "bytes=5-6");  // a repeat does not travel
    signed_get.headers.emplace_back("if-match", "\"x\"");   // unsigned: stays behind
    cases.push_back({"path-style get", std::move(signed_get), std::nullopt, "GET /phys-photos/a/b.txt HTTP/1.1",
                     {{"host", host}, {"range", "bytes=0-1"}, {"if-match", std::nullopt},
                      {"x-amz-content-sha256", empty_sha}},
                     ""});
  }
  {
    // The presigning parameters must not travel: of the query only response-content-type remains.
    // A presigned request declares no body digest, so the outbound one is marked UNSIGNED-PAYLOAD.
    auto p = tenant().presign({"GET", "photos", "k", {{"response-content-type", "text/plain"}}}, 600, quorv::testing::unix_now());
    cases.push_back({"presigned get", request_of(p), std::nullopt, "GET /phys-photos/k?response-content-type=text%2Fplain HTTP/1.1",
                     {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}}, ""});
  }
  {
    Signer vh(Endpoint{"127.0.0.1", 9000, "gw.example", quorv::testing::Addressing::VirtualHost},
              Credentials{"AKT", "tenant-secret"});
    // The signature covers the path with its extra slash, while the key used for the provider has
    // it removed, so the outbound path has a single slash after the bucket.
    auto p = vh.sign({"GET", "photos", "/k"}, Payload::hashed(""));
    cases.push_back({"virtual host, leading slashes", request_of(p), "photos", "GET /phys-photos/k HTTP/1.1", {}, ""});
  }
  {
    // Only the aws-chunked token is taken out of the list; "gzip" describes the stored object and
    // has to reach the provider.
    auto put = signed_request({"PUT", "photos", "k", {}, {{"content-encoding", "gzip, aws-chunked"}}}, "hello");
    cases.push_back({"put with a content coding", std::move(put), std::nullopt, "PUT /phys-photos/k HTTP/1.1",
                     {{"content-encoding", "gzip"}, {"content-length", "5"}, {"x-amz-content-sha256", sigv4::sha256_hex("hello")}},
                     "hello"});
  }
  {
    // The token is matched without regard to case. When nothing else is left the header is dropped
    // rather than sent empty, and the zero length is still stated.
    auto put = signed_request({"PUT", "photos", "k", {}, {{"content-encoding", "AWS-CHUNKED"}}});
    cases.push_back({"zero-byte put", std::move(put), std::nullopt, "PUT /phys-photos/k HTTP/1.1",
                     {{"content-length", "0"}, {"content-encoding", std::nullopt}}, ""});
  }
  {
    // 150 KiB in chunks of 64 KiB makes two full chunks and one of 22 KiB, so unframing has to
    // work across chunk borders and on a short last chunk.
    const std::string data(150 * 1024, 'z');
    const Payload payload = Payload::streaming_signed(data.size(), 64 * 1024);
    auto p = tenant().sign({"PUT", "photos", "big"}, payload);
    // The request must be signed before its body is framed: chunk signatures form a chain that
    // starts from the seed the signing yields. The chunk size must also be the one the payload
    // declared.
    quorv::testing::BodySource source = quorv::testing::signed_chunked_source(
        quorv::testing::view_source(data), *p.chunk_seed, payload.chunk_size);
    const std::string framed = quorv::testing::read_all(source);
    // The tenant's length counts the framed bytes, yet the provider must see 153600, the length of
    // the data alone.
    auto req = request_of(p, framed);
    cases.push_back({"aws-chunked upload arrives unframed", std::move(req), std::nullopt,
                     "PUT /phys-photos/big HTTP/1.1",
                     {{"content-length", std::to_string(data.size())}, {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}},
                     data});
  }
  {
    auto copy = signed_request({"PUT", "photos", "k", {}, {{"x-amz-copy-source", "/docs/src"}}});
    cases.push_back({"copy source names the physical bucket", std::move(copy), std::nullopt,
                     "PUT /phys-photos/k HTTP/1.1", {{"x-amz-copy-source", "/phys-docs/src"}}, ""});
  }

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the call, so that the check below proves this case made exactly one provider
    // request.
    const std::size_t before = provider.received().size();
    auto result = run_forward(state, std::move(c.request), c.vhost);
    ASSERT_TRUE(result.has_value()) << result.error().code << " " << result.error().message;
    // Reading the body to its end also lets go of the permit it holds, which the final count
    // relies on.
    EXPECT_EQ(body_of(*result), "data");
    const auto got = provider.received();
    ASSERT_EQ(got.size(), before + 1);
    const Received& r = got.back();
    EXPECT_EQ(request_line(r), c.line);
    // The outbound request is signed anew with the backend's key and region. A missing header
    // becomes an empty text, which makes the check fail instead of throwing.
    EXPECT_NE(header_of(r, "authorization").value_or("").find("Credential=PROVIDERKEY/"), std::string::npos);
    EXPECT_NE(header_of(r, "authorization").value_or("").find("/eu-1/s3/aws4_request"), std::string::npos);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(header_of(r, name), value) << name;
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(state->in_flight.available(), 100u);
}

// The signature is valid but the last byte of the body is not what was signed. That shows only
// after all 200 KiB have been read, when forwarding may already have begun, so the proxy protects
// the object by never completing the upload.
TEST(Forward, DigestMismatchCutsTheUploadShort) {
  ScriptedServer provider([](const Received&) { return answer("200 OK"); });
  const auto state = make_state(provider);
  const std::string data(200 * 1024, 'a');
  auto p = tenant().sign({"PUT", "photos", "k"}, Payload::hashed(data));
  std::string tampered = data;
  tampered.back() = 'b';
  // Has to exist before the forward runs, or the failure event would not be captured.
  log::Capture capture;
  auto result = run_forward(state, request_of(p, tampered));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().status, 502);
  EXPECT_EQ(result.error().message, "the storage backend could not be reached");
  EXPECT_EQ(capture.find("forwarded request failed").size(), 1u);
  // The provider may have recorded nothing or a request cut short; what the loop rules out is a
  // complete upload.
  for (const Received& r : provider.received()) EXPECT_FALSE(r.complete);
  EXPECT_EQ(state->in_flight.available(), 100u);
}

// The provider gets the DeleteObjects document the proxy read and checked, written anew, with
// digests and a length of its own, however the tenant spelled and sent it.
TEST(Forward, DeleteObjectsSendsTheDocumentItChecked) {
  ScriptedServer provider([](const Received&) { return answer("200 OK", "<DeleteResult/>"); });
  const auto state = make_state(provider);
  // Spells the same content in unusual ways: a comment, a namespace prefix, a character reference,
  // a CDATA section and a key with outer blanks.
  const std::string tenant_document =
      "<?xml version=\"1.0\"?><!-- c --><s:Delete xmlns:s=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<s:Quiet>true</s:Quiet><s:Object><s:Key>a&#38;b<![CDATA[<c>]]></s:Key>"
      "<s:VersionId>v1</s:VersionId></s:Object><s:Object><s:Key> a . . b </s:Key></s:Object></s:Delete>";
  // What the proxy should read from that document: "a&#38;b" followed by the CDATA "<c>" becomes
  // the key "a&b<c>", and the blanks of the second key are part of its name.
  DeleteDocument checked;
  checked.quiet = true;
  checked.objects = {{"a&b<c>", "v1", std::nullopt, std::nullopt, std::nullopt},
                     {" a . . b ", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  // Made with the proxy's own writer, so the test pins which document is sent and leaves the
  // writer's format to other tests.
  const std::string sent = write_delete_document(checked);
  const std::string tenant_md5 = base64_encode(md5(tenant_document));
  // These digests describe the tenant's bytes. Once the document is rewritten they would no longer
  // fit, so the MD5 must be computed again and the CRC32 must not travel.
  const S3Request batch{"POST", "photos", "", {{"delete", ""}},
                        {{"content-md5", tenant_md5}, {"x-amz-checksum-crc32", "AAAAAA=="},
                         {"content-type", "application/xml"}}};
  struct Case {
    std::string name;
    ProxyRequest request;
  };
  std::vector<Case> cases;
  cases.push_back({"header-signed", request_of(tenant().sign(batch, Payload::hashed(tenant_document)), tenant_document)});
  cases.push_back({"unsigned payload",
                   request_of(tenant().sign(batch, Payload::unsigned_payload()), tenant_document)});
  cases.push_back({"presigned", request_of(tenant().presign(batch, 600, quorv::testing::unix_now()), tenant_document)});
  {
    // A chunk size of 64 spreads the document over several frames, so it has to be put together
    // before it can be parsed.
    const Payload payload = Payload::streaming_signed(tenant_document.size(), 64);
    const Prepared p = tenant().sign(batch, payload);
    quorv::testing::BodySource source = quorv::testing::signed_chunked_source(
        quorv::testing::view_source(tenant_document), *p.chunk_seed, payload.chunk_size);
    cases.push_back({"aws-chunked", request_of(p, quorv::testing::read_all(source))});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_forward(state, std::move(c.request));
    ASSERT_TRUE(result.has_value()) << result.error().code << " " << result.error().message;
    const Received r = provider.received().back();
    EXPECT_EQ(request_line(r), "POST /phys-photos?delete HTTP/1.1");
    EXPECT_EQ(r.body, sent);
    EXPECT_EQ(header_of(r, "content-length"), std::to_string(sent.size()));
    EXPECT_EQ(header_of(r, "content-md5"), base64_encode(md5(sent)));
    EXPECT_EQ(header_of(r, "x-amz-content-sha256"), sigv4::sha256_hex(sent));
    EXPECT_EQ(header_of(r, "x-amz-checksum-crc32"), std::nullopt);
    EXPECT_EQ(header_of(r, "content-encoding"), std::nullopt);
    EXPECT_EQ(header_of(r, "content-type"), "application/xml");
    // The ";" after the name ties the match to the list of signed headers, which shows that the
    // new MD5 is covered by the signature.
    EXPECT_NE(header_of(r, "authorization").value_or("").find("content-md5;"), std::string::npos);
  }

  // The limit holds the tenant's document, not the one written: escaping may make it larger.
  {
    std::string objects;
    // Inside CDATA an "&" takes one byte, but written as "&amp;" it takes five, so each key of
    // 1024 bytes grows to 5120. That keeps the tenant's document within the limit while the
    // written one exceeds it.
    for (std::size_t i = 0; i < kMaxDeleteObjects; ++i)
      objects += "<Object><Key><![CDATA[" + std::string(1024, '&') + "]]></Key></Object>";
    const std::string document = "<Delete>" + objects + "</Delete>";
    // Guards the premise: if the constants change so that the document no longer fits, the test
    // stops here rather than failing for another reason.
    ASSERT_LE(document.size(), kMaxDeleteDocument);
    const S3Request legal{"POST", "photos", "", {{"delete", ""}}, {{"content-md5", base64_encode(md5(document))}}};
    auto result = run_forward(state, request_of(tenant().sign(legal, Payload::hashed(document)), document));
    ASSERT_TRUE(result.has_value()) << result.error().code << " " << result.error().message;
    EXPECT_GT(provider.received().back().body.size(), kMaxDeleteDocument);
  }

  // Digests the tenant declared for its own document still bind it.
  std::vector<std::pair<ProxyRequest, std::string>> refused;
  {
    S3Request wrong_md5 = batch;
    // Index 0 is content-md5 because batch lists it first. The signed payload hash still fits the
    // body, so only the MD5 can be at fault.
    wrong_md5.headers[0].second = base64_encode(md5("another document"));
    refused.emplace_back(request_of(tenant().sign(wrong_md5, Payload::hashed(tenant_document)), tenant_document),
                         "BadDigest");
  }
  {
    std::string tampered = tenant_document;
    // Changes the body after signing but keeps its length. The declared MD5 no longer fits either,
    // so the expected code also shows that the SHA-256 mismatch is the one reported.
    tampered.replace(tampered.find("v1"), 2, "v2");
    refused.emplace_back(request_of(tenant().sign(batch, Payload::hashed(tenant_document)), tampered),
                         "XAmzContentSHA256Mismatch");
  }
  // An empty body passes the signature and its digest, and then fails as a document.
  refused.emplace_back(signed_request({"POST", "photos", "", {{"delete", ""}}}), "MalformedXML");
  const std::size_t before = provider.received().size();
  for (auto& [request, code] : refused) {
    SCOPED_TRACE(code);
    auto result = run_forward(state, std::move(request));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, 400);
    EXPECT_EQ(result.error().code, code);
  }
  EXPECT_EQ(provider.received().size(), before);
  EXPECT_EQ(state->in_flight.available(), 100u);
}

// Serves as both the provider's answer and the expected result: with the physical bucket and
// endpoint host it is the input, with "photos" and "gw.example" the output. The escaped key checks
// that rewriting leaves other text as it was.
std::string list_document(std::string_view physical, std::string_view host) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>{0}</Name><Prefix></Prefix>"
      "<Contents><Key>a&amp;b</Key></Contents><Location>http://{0}.{1}/a</Location></ListBucketResult>",
      physical, host);
}

// What the tenant gets for each kind of provider answer.
TEST(Relay, ProviderAnswers) {
  // Declared before the server, so they outlive the handler that refers to them. The lock is there
  // because the handler and the test both touch the next answer.
  Answer next;
  std::mutex mu;
  ScriptedServer provider([&](const Received&) {
    std::lock_guard lock(mu);
    return next;
  });
  const std::string endpoint_host = "127.0.0.1:" + std::to_string(provider.port());
  const std::string huge_html = "<html>" + std::string(3'000'000, 'x') + "</html>";
  // Seventeen chunks of hexadecimal 100000 bytes, 1 MiB each, with no total announced, so the
  // proxy can notice the excess only by counting while it reads.
  std::string oversized_chunked = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
  for (int i = 0; i < 17; ++i) oversized_chunked += "100000\r\n" + std::string(0x100000, 'y') + "\r\n";
  oversized_chunked += "0\r\n\r\n";

  // A non-empty code selects the error checks; otherwise a non-empty body must match exactly. The
  // flag is false where the proxy rejects the provider's answer and writes an error of its own.
  struct Case {
    std::string name;
    S3Request request;
    Answer provider;
    std::uint16_t status;
    std::string code;     // of an error (ours or the provider's), empty for a relayed answer
    std::string message;  // of an error
    std::string body;     // of a relayed answer; empty: not checked
    bool provider_request_id = true;  // the answer carries the forward's id, not a fresh one
  };
  // The listing declared too large announces 16777217 bytes, one more than 16 MiB, but sends only
  // "<x>", so the declared length alone has to be enough to refuse it.
  const std::vector<Case> cases = {
      {"redirect", {"PUT", "photos", "k"}, answer("307 Temporary Redirect", "", "location: http://elsewhere/\r\n"), 502,
       "InternalError", "the storage backend answered unexpectedly", "", false},
      {"provider 404 with a code", {"GET", "photos", "a/b"},
       answer("404 Not Found", "<Error><Code>NoSuchKey</Code><Message>phys-photos has no a/b</Message></Error>"), 404,
       "NoSuchKey", "The specified key does not exist", ""},
      {"provider 503 without a body", {"GET", "photos", "k"}, answer("503 Slow Down"), 503, "SlowDown", "", ""},
      {"provider 500 with a long page", {"GET", "photos", "k"}, answer("500 Oops", huge_html), 500, "InternalError", "",
       ""},
      {"listing rewritten", {"GET", "photos", ""}, answer("200 OK", list_document(kPhysical, endpoint_host),
                                                         "content-type: application/xml\r\n"),
       200, "", "", list_document("photos", "gw.example")},
      {"listing unreadable", {"GET", "photos", ""}, answer("200 OK", "<ListBucketResult><Name>"), 502, "InternalError",
       "the storage backend answered with an unreadable document", "", false},
      {"multipart start unreadable", {"POST", "photos", "k", {{"uploads", ""}}}, answer("200 OK", "not xml &bogus;"), 502,
       "InternalError", "the storage backend answered with an unreadable document", "", false},
      {"listing declared too large", {"GET", "photos", ""},
       raw("HTTP/1.1 200 OK\r\ncontent-length: 16777217\r\n\r\n<x>", true), 502, "InternalError",
       "the storage backend answered with an oversized document", "", false},
      {"listing too large without a length", {"GET", "photos", ""}, raw(oversized_chunked), 502, "InternalError",
       "the storage backend answered with an oversized document", "", false},
      {"not modified", {"GET", "photos", "k"}, raw("HTTP/1.1 304 Not Modified\r\netag: \"e\"\r\n\r\n"), 304, "", "",
       ""},
  };

  const auto state = make_state(provider);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      next = c.provider;
    }
    // A fresh capture for each case, so the ids gathered below come from this forward alone.
    log::Capture capture;
    auto result = run_forward(state, signed_request(c.request));
    // Brings both outcomes into the form a tenant receives, so the status, body and id checks
    // below apply to errors and relayed answers alike.
    ProxyResponse response = result ? std::move(*result) : ProxyResponse::from(S3Error(result.error()).into_response());
    EXPECT_EQ(response.status, c.status);
    const std::string body = body_of(response);
    if (!c.code.empty()) {
      EXPECT_NE(body.find("<Code>" + c.code + "</Code>"), std::string::npos) << body;
      if (!c.message.empty()) {
        EXPECT_NE(body.find("<Message>" + c.message + "</Message>"), std::string::npos) << body;
      }
      // The provider's own message in the 404 case names the physical bucket, so passing that text
      // on would show here.
      EXPECT_EQ(body.find("phys-photos"), std::string::npos) << body;
    } else if (!c.body.empty()) {
      EXPECT_EQ(body, c.body);
      EXPECT_EQ(response_header(response, "content-length"), std::to_string(c.body.size()));
      // Rewriting "phys-photos" to "photos" changes the length, so the provider's content-length
      // has to be replaced and not joined by a second one.
      EXPECT_EQ(std::count_if(response.headers.begin(), response.headers.end(),
                              [](const auto& h) { return h.first == "content-length"; }),
                1);
    }
    // The id in the answer's header names the forward in the log, unless the answer is one of ours.
    const auto id = response_header(response, "x-amz-request-id");
    ASSERT_TRUE(id.has_value());
    std::set<std::string> logged;
    for (const auto& e : capture.events()) {
      if (auto r = e.field("request_id")) logged.insert(*r);
    }
    if (c.provider_request_id) {
      // A forward that went well may log nothing, so an empty set is accepted; if ids were logged,
      // the tenant's must be among them.
      EXPECT_TRUE(logged.empty() || logged.contains(*id));
    } else {
      EXPECT_FALSE(logged.contains(*id));
    }
    EXPECT_EQ(state->in_flight.available(), 100u);
  }
}

// The provider's body and redirect target are for the log and not for the tenant. The handler
// picks its answer by method: PUT gets the redirect, anything else the long error page.
TEST(Relay, ErrorExcerptAndRedirectEvents) {
  const std::string page = "<html>" + std::string(100'000, 'p') + "</html>";
  ScriptedServer provider([&](const Received& r) {
    if (request_line(r).starts_with("PUT")) return answer("301 Moved", "", "location: http://phys-photos.far/\r\n");
    return answer("500 Oops", page);
  });
  const auto state = make_state(provider);
  log::Capture capture;
  (void)run_forward(state, signed_request({"GET", "photos", "k"}));
  const auto refused = capture.find("provider refused the forwarded request");
  ASSERT_EQ(refused.size(), 1u);
  // The page is over 100,000 bytes long, yet the log keeps only its first 512. It holds no error
  // code, so that field is logged as empty.
  EXPECT_EQ(refused[0].field("provider_body"), page.substr(0, 512));
  EXPECT_EQ(refused[0].field("provider_code"), "");
  EXPECT_EQ(refused[0].field("status"), "500");

  auto redirected = run_forward(state, signed_request({"PUT", "photos", "k"}, "x"));
  ASSERT_FALSE(redirected.has_value());
  // "far" occurs only in the redirect's target host, so finding it would mean the physical address
  // had leaked.
  EXPECT_EQ(redirected.error().message.find("far"), std::string::npos);
  const auto events = capture.find("provider answered with a redirect; not relaying it");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("status"), "301");
}

// An unreadable listing is answered with 502, but here the provider's 200 is kept and the error
// goes into the body. S3 allows completing an upload to report a failure this way, and clients
// look for it there.
TEST(Relay, CompleteWithAnUnreadableDocumentKeepsItsStatus) {
  ScriptedServer provider([](const Received&) { return answer("200 OK", "<CompleteMultipartUploadResult>"); });
  const auto state = make_state(provider);
  auto result = run_forward(state, signed_request({"POST", "photos", "k", {{"uploadId", "u1"}}}, "<x/>"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 200);
  EXPECT_NE(result->body.find("<Message>the storage backend answered with an unreadable document</Message>"),
            std::string::npos);
  // The body was replaced, so the length must be that of the new document and not the provider's.
  EXPECT_EQ(response_header(*result, "content-length"), std::to_string(result->body.size()));
}

TEST(Relay, LocationNamesTheTenantBucket) {
  // The handler reads this when a request arrives; the loop sets it before each forward starts.
  std::string location;
  ScriptedServer provider([&](const Received&) {
    return answer("200 OK", "x", "location: " + location + "\r\n");
  });
  const std::string host = "127.0.0.1:" + std::to_string(provider.port());
  struct Case {
    std::string physical;
    std::string location;
    std::string expected;
  };
  // The first two cases cover the bucket in the host name and in the path. In both, the tenant
  // must get its own bucket name and the gateway's host, without the provider's port.
  const std::vector<Case> cases = {
      {"phys-photos", "http://phys-photos." + host + "/k", "http://photos.gw.example/k"},
      {"phys-photos", "http://" + host + "/phys-photos/k", "http://gw.example/photos/k"},
      // An empty physical name matches nothing: only the endpoint host is replaced.
      {"", "http://" + host + "/other/k", "http://gw.example/other/k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    location = c.location;
    // The physical name is part of the catalog, so each case needs a state of its own.
    const auto state = make_state(provider, {.physical = c.physical});
    auto result = run_forward(state, signed_request({"GET", "photos", "k"}));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(response_header(*result, "location"), c.expected);
    EXPECT_EQ(body_of(*result), "x");
  }
}

TEST(Relay, UnreachableProvider) {
  const quorv::testing::ClosedPort closed;
  // Only lends make_state a port to build on; the bucket under test is pointed elsewhere below.
  ScriptedServer placeholder([](const Received&) { return answer("200 OK"); });
  auto state = make_state(placeholder);
  // The catalog is changed by copying, editing and replacing it. The backend is copied as well
  // because the three buckets share it, so only "photos" moves to the closed port.
  auto catalog = std::make_shared<Catalog>(*state->snapshot());
  auto backend = std::make_shared<Backend>(*catalog->buckets["photos"].backend);
  backend->endpoint = "http://" + closed.address();
  catalog->buckets["photos"].backend = backend;
  state->catalog->replace(catalog);
  auto result = run_forward(state, signed_request({"GET", "photos", "k"}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().status, 502);
  EXPECT_EQ(result.error().message, "the storage backend could not be reached");
  // A connection that fails has to give its permit back too.
  EXPECT_EQ(state->in_flight.available(), 100u);
}

// A streamed answer holds its permit until its body ends or is dropped.
TEST(Relay, StreamedBodyCarriesThePermit) {
  const std::string data(300 * 1024, 'd');
  ScriptedServer provider([&](const Received&) { return answer("200 OK", data); });
  const auto state = make_state(provider, {.max_in_flight = 2});
  auto first = run_forward(state, signed_request({"GET", "photos", "k"}));
  auto second = run_forward(state, signed_request({"GET", "photos", "k"}));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // Both calls have returned, yet both permits are still taken, because each unread body holds
  // one. That is why the third request is refused.
  EXPECT_EQ(state->in_flight.available(), 0u);
  auto third = run_forward(state, signed_request({"GET", "photos", "k"}));
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().status, 503);

  EXPECT_EQ(body_of(*first), data);
  EXPECT_EQ(state->in_flight.available(), 1u);
  // Destroying the stream must release the permit without the rest being read, as when a tenant
  // disconnects.
  second->stream.reset();  // dropped half-way (unread)
  EXPECT_EQ(state->in_flight.available(), 2u);
}

// Cancelling a forward whose provider never answers gives everything back.
TEST(Forward, CancelledWhileTheProviderStalls) {
  ScriptedServer provider([](const Received&) { return hang(); });
  const auto state = make_state(provider, {.max_in_flight = 1});
  using namespace boost::asio::experimental::awaitable_operators;
  ProxyRequest req = signed_request({"GET", "photos", "k"});
  // Cancelled once the request has reached the provider, however long that takes.
  const auto reached_provider = [&]() -> Task<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // The time limit keeps the test from hanging if the request never arrives. The watcher also
    // wins the race in that case, so the check on the provider's record is what shows the request
    // got there.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (provider.received().empty() && std::chrono::steady_clock::now() < until) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  };
  auto raced = quorv::testing::run_until_done(io(), [&]() -> Task<bool> {
    // The || operator cancels the loser and waits for it to unwind, so the forward has let go of
    // its permit before the checks below. Index 1 means the watcher finished first.
    auto first = co_await (forward(state, std::move(req)) || reached_provider());
    co_return first.index() == 1;
  }());
  EXPECT_TRUE(raced);
  EXPECT_EQ(provider.received().size(), 1u);
  // The limit is 1, so a permit lost to the cancelled forward would leave 0 and block every later
  // request.
  EXPECT_EQ(state->in_flight.available(), 1u);
}

}  // namespace
}  // namespace quorv::proxy

// The test client signs requests exactly as the gateway verifies them: every request goes over
// loopback to a sink server, and what arrived is checked with the gateway's own verifier and
// aws-chunked decoder.
#include "gateway/s3/chunked.h"
#include "gateway/s3/sigv4.h"
#include "gateway/s3/target.h"
#include "testing/aws_chunked.h"
#include "testing/http_client.h"
#include "testing/s3_client.h"
#include "testing/s3_signer.h"
#include "testing/sink_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace quorv::testing {
namespace {

constexpr std::string_view kAccess = "AKIAIOSFODNN7EXAMPLE";
constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr std::uint64_t kExampleTime = 1369353600;  // 2013-05-24T00:00:00Z

Credentials example_credentials() { return {std::string(kAccess), std::string(kSecret)}; }

std::optional<std::string> header_of(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

std::string signature_of(const Prepared& p) {
  const auto authz = header_of(p.headers, "authorization");
  if (!authz) return {};
  const auto at = authz->find("Signature=");
  return at == std::string::npos ? std::string() : authz->substr(at + 10);
}

// The published Signature V4 examples for S3, signed from scratch.
TEST(S3ClientSigning, ReproducesPublishedHeaderSignatures) {
  const Signer vhost(Endpoint{"127.0.0.1", 80, "s3.amazonaws.com", Addressing::VirtualHost}, example_credentials());
  struct Case {
    std::string name;
    S3Request req;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"GET object with a range",
       {"GET", "examplebucket", "test.txt", {}, {{"Range", "bytes=0-9"}}},
       "",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object with an escaped key",
       {"PUT",
        "examplebucket",
        "test$file.text",
        {},
        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}}},
       "Welcome to Amazon S3.",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle",
       {"GET", "examplebucket", "", {{"lifecycle", ""}}, {}},
       "",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects",
       {"GET", "examplebucket", "", {{"max-keys", "2"}, {"prefix", "J"}}, {}},
       "",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case& c : cases) {
    const Prepared p = vhost.sign(c.req, Payload::hashed(c.body), kExampleTime);
    EXPECT_EQ(signature_of(p), c.want) << c.name;
    EXPECT_EQ(header_of(p.headers, "host"), "examplebucket.s3.amazonaws.com") << c.name;
  }
  const Prepared put = vhost.sign(cases[1].req, Payload::hashed(cases[1].body), kExampleTime);
  EXPECT_EQ(put.target, "/test%24file.text");
  EXPECT_EQ(vhost.sign(cases[2].req, Payload::hashed(""), kExampleTime).target, "/?lifecycle");
}

// The general Signature V4 test suite (service "service", no payload-hash header): query and
// header canonicalisation, UTF-8 and unreserved characters.
TEST(S3ClientSigning, ReproducesSignatureTestSuite) {
  constexpr std::uint64_t kSuiteTime = 1440938160;  // 2015-08-30T12:36:00Z
  ASSERT_EQ(amz_date(kSuiteTime), "20150830T123600Z");
  const Signer suite(Endpoint{"127.0.0.1", 80, "example.amazonaws.com", Addressing::Path},
                     Credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "service"});
  struct Case {
    std::string name;
    S3Request req;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"get-vanilla", {"GET", "", "", {}, {}}, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       {"GET", "", "", {{"Param2", "value2"}, {"Param1", "value1"}}, {}},
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-query-order-value",
       {"GET", "", "", {{"Param1", "value2"}, {"Param1", "value1"}}, {}},
       "5772eed61e12b33fae39ee5e7012498b51d56abc0abb7c60486157bd471c4694"},
      {"get-header-value-trim",
       {"GET", "", "", {}, {{"My-Header1", " value1"}, {"My-Header2", "\"a   b   c\""}}},
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"get-vanilla-utf8-query",
       {"GET", "", "", {{"\xE1\x88\xB4", "bar"}}, {}},
       "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
      {"get-unreserved",
       {"GET", "", "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", {}, {}},
       "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
      {"post-vanilla-query",
       {"POST", "", "", {{"Param1", "value1"}}, {}},
       "28038455d6de14eafc1f9222cf5aa6f1a96197d7deb8263271d420d138af7f11"},
      {"post-header-key-sort",
       {"POST", "", "", {}, {{"My-Header1", "value1"}}},
       "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
  };
  for (const Case& c : cases) {
    const Prepared p = suite.sign(c.req, Payload::hashed(""), kSuiteTime);
    EXPECT_EQ(signature_of(p), c.want) << c.name;
    EXPECT_FALSE(header_of(p.headers, "x-amz-content-sha256").has_value()) << c.name;
  }
}

TEST(S3ClientSigning, ReproducesPublishedPresignedUrl) {
  const Signer vhost(Endpoint{"127.0.0.1", 80, "s3.amazonaws.com", Addressing::VirtualHost}, example_credentials());
  const Prepared p = vhost.presign({"GET", "examplebucket", "test.txt", {}, {}}, 86400, kExampleTime);
  EXPECT_EQ(p.target,
            "/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%"
            "2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-"
            "Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(S3ClientSigning, ReproducesPublishedStreamingUpload) {
  const Signer path_style(Endpoint{"127.0.0.1", 80, "s3.amazonaws.com", Addressing::Path}, example_credentials());
  const std::string data(66560, 'a');
  const Prepared p = path_style.sign({"PUT", "examplebucket", "chunkObject.txt", {}, {{"x-amz-storage-class", "REDUCED_REDUNDANCY"}}},
                                     Payload::streaming_signed(data.size(), 65536), kExampleTime);
  EXPECT_EQ(p.target, "/examplebucket/chunkObject.txt");
  EXPECT_EQ(signature_of(p), "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9");
  EXPECT_EQ(header_of(p.headers, "content-length"), "66824");
  ASSERT_TRUE(p.chunk_seed.has_value());
  const std::string body = read_all(signed_chunked_source(view_source(data), *p.chunk_seed, 65536));
  EXPECT_EQ(body, "10000;chunk-signature=ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648\r\n" +
                      std::string(65536, 'a') +
                      "\r\n400;chunk-signature=0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497\r\n" +
                      std::string(1024, 'a') +
                      "\r\n0;chunk-signature=b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9\r\n\r\n");
}

TEST(S3ClientSigning, EncodingAndDates) {
  EXPECT_EQ(uri_encode("a b+c/d%e~f_g-h.i", true), "a%20b%2Bc/d%25e~f_g-h.i");
  EXPECT_EQ(uri_encode("a/b=c&d", false), "a%2Fb%3Dc%26d");
  EXPECT_EQ(uri_encode("\xC3\xBC", false), "%C3%BC");
  EXPECT_EQ(amz_date(0), "19700101T000000Z");
  EXPECT_EQ(amz_date(kExampleTime), "20130524T000000Z");
  EXPECT_EQ(amz_date(951827696), "20000229T123456Z");
  for (std::uint64_t t : {std::uint64_t{0}, kExampleTime, std::uint64_t{951827696}, std::uint64_t{4102444799}})
    EXPECT_EQ(gw::sigv4::parse_amz_date(amz_date(t)), t);
}

// What the gateway sees of a request that went over the wire.
struct Received {
  CapturedRequest req;
  gw::HeaderList headers;

  explicit Received(CapturedRequest r) : req(std::move(r)) {
    for (const auto& [k, v] : req.headers) headers.emplace_back(k, v);
  }
  gw::SignedRequest view(bool with_body) const {
    return gw::SignedRequest{req.method, gw::target_path(req.target), gw::target_query(req.target),
                             gw::lookup_in(headers), with_body ? std::string_view(req.body) : std::string_view()};
  }
  std::optional<std::string_view> header(std::string_view name) const { return gw::lookup_in(headers)(name); }
};

class S3ClientWire : public ::testing::Test {
 protected:
  SinkServer server{SinkServerOptions{0, 64u << 20, true}};
  HttpClient client{"127.0.0.1", server.port()};

  Received roundtrip(const Prepared& p, std::string_view body, BodySource source = {}) {
    HttpRequest req{p.method, p.target, p.headers, body, std::move(source)};
    const auto got = client.send(req);
    EXPECT_TRUE(got.has_value()) << got.error().to_string();
    auto all = server.captured();
    EXPECT_FALSE(all.empty());
    return Received(all.empty() ? CapturedRequest{} : all.back());
  }

  Signer signer(Addressing a) const {
    return Signer(Endpoint{"127.0.0.1", server.port(), a == Addressing::VirtualHost ? "s3.local" : "", a},
                  example_credentials());
  }
};

const gw::DomainSnapshot kDomains = std::make_shared<const gw::DomainList>(gw::DomainList{"s3.local"});

std::string error_text(const std::expected<gw::Authenticated, gw::AuthError>& r) {
  return r ? "ok" : r.error().to_string();
}

TEST_F(S3ClientWire, HeaderSignedRequestsVerify) {
  struct Case {
    std::string name;
    S3Request req;
    std::string body;
    PayloadMode mode;
  };
  const std::vector<Case> cases = {
      {"plain key", {"PUT", "bucket-a", "dir/object.bin", {}, {}}, "hello", PayloadMode::Sha256},
      {"key needing escapes",
       {"PUT", "bucket-a", "a b+c/d%e&f=g~h(1)*!'.txt", {}, {{"Content-Type", "text/plain"}}},
       "x",
       PayloadMode::Sha256},
      {"non-ASCII key", {"GET", "bucket-a", "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87/\xC3\xBC", {}, {}}, "", PayloadMode::Sha256},
      {"key with doubled and trailing slashes", {"GET", "bucket-a", "a//b/", {}, {}}, "", PayloadMode::Unsigned},
      {"unsigned payload with a body", {"PUT", "bucket-a", "k", {}, {}}, std::string(100000, 'z'), PayloadMode::Unsigned},
      {"query needing escapes, names out of order, a bare name",
       {"GET",
        "bucket-a",
        "",
        {{"prefix", "a b/ü&="}, {"list-type", "2"}, {"delimiter", "/"}, {"encoding-type", "url"}, {"fetch-owner", ""}},
        {}},
       "",
       PayloadMode::Sha256},
      {"repeated query name", {"GET", "bucket-a", "k", {{"x", "2"}, {"x", "1"}}, {}}, "", PayloadMode::Sha256},
      {"uploads", {"POST", "bucket-a", "big", {{"uploads", ""}}, {}}, "", PayloadMode::Sha256},
      {"header values with inner runs of space",
       {"PUT", "bucket-a", "k", {}, {{"x-amz-meta-note", "  two   spaces\tand tab "}, {"Range", "bytes=0-1"}}},
       "b",
       PayloadMode::Sha256},
      {"service level", {"GET", "", "", {}, {}}, "", PayloadMode::Sha256},
  };
  for (Addressing addressing : {Addressing::Path, Addressing::VirtualHost}) {
    const Signer s = signer(addressing);
    for (const Case& c : cases) {
      const std::string name = c.name + (addressing == Addressing::Path ? " (path style)" : " (virtual host)");
      const Payload payload = c.mode == PayloadMode::Sha256 ? Payload::hashed(c.body) : Payload::unsigned_payload();
      const Received got = roundtrip(s.sign(c.req, payload), c.body);
      EXPECT_EQ(got.req.body, c.body) << name;
      EXPECT_EQ(error_text(gw::sigv4::verify(got.view(true), kAccess, kSecret)), "ok") << name;
      if (!c.req.bucket.empty()) {
        const auto target = gw::view_request(got.header("host"), got.req.target, kDomains).target;
        ASSERT_TRUE(target.has_value()) << name;
        EXPECT_EQ(target->bucket, c.req.bucket) << name;
        EXPECT_EQ(target->key, c.req.key) << name;
      }
      std::map<std::string, std::string> want;  // the last of a repeated name, as the gateway reads them
      for (const auto& [k, v] : c.req.query) want.insert_or_assign(k, v);
      auto params = gw::query_params(got.req.target);
      for (const auto& [k, v] : want) EXPECT_EQ(params[k], v) << name << " " << k;
    }
  }
}

TEST_F(S3ClientWire, TamperedRequestsFail) {
  const Signer s = signer(Addressing::Path);
  Received got = roundtrip(s.sign({"PUT", "b", "k", {}, {}}, Payload::hashed("data")), "data");
  ASSERT_EQ(error_text(gw::sigv4::verify(got.view(true), kAccess, kSecret)), "ok");
  got.req.body = "date";
  EXPECT_EQ(error_text(gw::sigv4::verify(got.view(true), kAccess, kSecret)),
            "payload hash mismatch (body does not match x-amz-content-sha256)");
  got.req.body = "data";
  got.req.target = "/b/K";
  EXPECT_EQ(error_text(gw::sigv4::verify(got.view(true), kAccess, kSecret)), "signature mismatch");
  got.req.target = "/b/k";
  EXPECT_EQ(error_text(gw::sigv4::verify(got.view(true), kAccess, "other secret")), "signature mismatch");
}

TEST_F(S3ClientWire, PresignedRequestsVerify) {
  const auto lookup = [](std::string_view key) -> std::optional<std::string> {
    if (key == kAccess) return std::string(kSecret);
    return std::nullopt;
  };
  const std::uint64_t now = unix_now();
  for (Addressing addressing : {Addressing::Path, Addressing::VirtualHost}) {
    const Signer s = signer(addressing);
    const std::vector<S3Request> reqs = {
        {"GET", "bucket-a", "dir/a b+ü.txt", {}, {}},
        {"GET", "bucket-a", "k", {{"response-content-disposition", "attachment; filename=\"x y\""}}, {}},
        {"PUT", "bucket-a", "k", {}, {{"x-amz-meta-a", "1"}}},
    };
    for (const S3Request& r : reqs) {
      const Prepared p = s.presign(r, 60, now);
      const Received got = roundtrip(p, "");
      EXPECT_TRUE(gw::sigv4::is_presigned(gw::target_query(got.req.target)));
      const auto ok = gw::sigv4::verify_presigned(got.view(false), now + 60, lookup);
      EXPECT_TRUE(ok.has_value()) << r.key << ": " << ok.error().to_string();
      const auto late = gw::sigv4::verify_presigned(got.view(false), now + 61, lookup);
      ASSERT_FALSE(late.has_value());
      EXPECT_EQ(late.error().to_string(), "signature mismatch");
      const auto target = gw::view_request(got.header("host"), got.req.target, kDomains).target;
      ASSERT_TRUE(target.has_value());
      EXPECT_EQ(target->key, r.key);
    }
  }
}

// Streaming bodies are framed as they are pulled from a source and decode back to the original.
TEST_F(S3ClientWire, StreamingBodiesDecodeToTheOriginal) {
  const Signer s = signer(Addressing::Path);
  constexpr std::size_t kChunk = 64 * 1024;
  const std::string data = pattern(3 * kChunk + 17);
  for (PayloadMode mode : {PayloadMode::StreamingSigned, PayloadMode::StreamingUnsignedTrailer}) {
    for (std::size_t len : {std::size_t{0}, std::size_t{1}, kChunk - 1, kChunk, kChunk + 1, data.size()}) {
      const std::string name = std::string(mode == PayloadMode::StreamingSigned ? "signed " : "trailer ") +
                               std::to_string(len);
      const std::string_view original = std::string_view(data).substr(0, len);
      const Payload payload =
          mode == PayloadMode::StreamingSigned ? Payload::streaming_signed(len, kChunk) : Payload::streaming_trailer(len, kChunk);
      const Prepared p = s.sign({"PUT", "bucket-a", "streamed", {}, {}}, payload);
      BodySource framed = mode == PayloadMode::StreamingSigned
                              ? signed_chunked_source(view_source(original), *p.chunk_seed, kChunk)
                              : trailer_chunked_source(view_source(original), kChunk);
      const Received got = roundtrip(p, {}, std::move(framed));
      EXPECT_EQ(std::to_string(got.req.body_size), got.header("content-length").value_or("")) << name;
      EXPECT_EQ(got.header("x-amz-decoded-content-length"), std::to_string(len)) << name;
      const auto auth = gw::sigv4::verify(got.view(true), kAccess, kSecret);
      ASSERT_TRUE(auth.has_value()) << name << ": " << auth.error().to_string();
      const auto decoded = gw::decode(got.req.body, *auth, got.header("x-amz-content-sha256").value_or(""),
                                               got.header("x-amz-trailer").value_or(""));
      ASSERT_TRUE(decoded.has_value()) << name << ": " << decoded.error().to_string();
      EXPECT_TRUE(*decoded == original) << name;

      if (len > 0) {  // a changed data byte breaks the chunk signature or the trailing checksum
        std::string bad = got.req.body;
        bad[bad.find("\r\n") + 2] ^= 1;
        const auto refused =
            gw::decode(bad, *auth, got.header("x-amz-content-sha256").value_or(""),
                                got.header("x-amz-trailer").value_or(""));
        ASSERT_FALSE(refused.has_value()) << name;
        EXPECT_EQ(refused.error().to_string(), mode == PayloadMode::StreamingSigned ? "signature mismatch"
                                                                                     : "malformed aws-chunked body")
            << name;
      }
    }
  }
}

// The client's own entry points send what the verifier accepts, whole bodies and streamed ones.
TEST_F(S3ClientWire, ClientEntryPointsVerify) {
  S3Client s3(Endpoint{"127.0.0.1", server.port(), "s3.local", Addressing::VirtualHost}, example_credentials());
  const std::string data = pattern(150000);
  struct Case {
    std::string name;
    std::function<std::expected<HttpResponse, HttpError>()> send;
    bool presigned;
  };
  const S3Request put{"PUT", "bucket-a", "obj", {}, {}};
  const std::vector<Case> cases = {
      {"hashed", [&] { return s3.send(put, data); }, false},
      {"unsigned", [&] { return s3.send(put, Payload::unsigned_payload(), data); }, false},
      {"signed chunks", [&] { return s3.send(put, Payload::streaming_signed(0, 8192), data); }, false},
      {"trailer", [&] { return s3.send(put, Payload::streaming_trailer(0), data); }, false},
      {"streamed unsigned", [&] { return s3.send_stream(put, Payload::unsigned_payload(), view_source(data), data.size()); }, false},
      {"streamed with a known digest",
       [&] { return s3.send_stream(put, Payload::hashed(data), view_source(data), data.size()); }, false},
      {"presigned", [&] { return s3.send_presigned(put, 300, data); }, true},
  };
  const auto lookup = [](std::string_view) -> std::optional<std::string> { return std::string(kSecret); };
  for (const Case& c : cases) {
    const auto sent = c.send();
    ASSERT_TRUE(sent.has_value()) << c.name << ": " << sent.error().to_string();
    const Received got(server.captured().back());
    std::string decoded = got.req.body;
    if (c.presigned) {
      const auto ok = gw::sigv4::verify_presigned(got.view(false), unix_now(), lookup);
      EXPECT_TRUE(ok.has_value()) << c.name << ": " << ok.error().to_string();
    } else {
      const auto auth = gw::sigv4::verify(got.view(true), kAccess, kSecret);
      ASSERT_TRUE(auth.has_value()) << c.name << ": " << auth.error().to_string();
      const std::string_view hash = got.header("x-amz-content-sha256").value_or("");
      if (hash.starts_with("STREAMING-")) {
        auto out = gw::decode(got.req.body, *auth, hash, got.header("x-amz-trailer").value_or(""));
        ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().to_string();
        decoded = std::move(*out);
      }
    }
    EXPECT_TRUE(decoded == data) << c.name;
  }
  EXPECT_EQ(s3.http().connections_opened(), 1u);
}

}  // namespace
}  // namespace quorv::testing

#include "proxy/sigv4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "base/encoding.h"
#include "proxy/chunked.h"
#include "test_streams.h"
#include "testing/s3_signer.h"

namespace quorv::proxy {
namespace {

constexpr std::string_view kAccess = "AKIAIOSFODNN7EXAMPLE";
constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kScope = "20130524/us-east-1/s3/aws4_request";
constexpr std::uint64_t kExampleTime = 1369353600;  // 20130524T000000Z
constexpr std::string_view kGetSignature = "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41";

std::optional<std::string> example_secret(std::string_view key) {
  if (key == kAccess) return std::string(kSecret);
  return std::nullopt;
}

struct Req {
  std::string method = "GET";
  std::string path = "/";
  std::string query;
  HeaderPairs headers;

  InboundRequest view() const { return InboundRequest{method, path, query, lookup_in(headers)}; }
  void set(const std::string& name, const std::string& value) {
    for (auto& [k, v] : headers)
      if (iequals_ascii(k, name)) {
        v = value;
        return;
      }
    headers.emplace_back(name, value);
  }
  void erase(const std::string& name) {
    std::erase_if(headers, [&](const auto& h) { return iequals_ascii(h.first, name); });
  }
};

std::string authz(std::string_view signed_headers, std::string_view signature,
                  std::string_view credential = "AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request") {
  return "AWS4-HMAC-SHA256 Credential=" + std::string(credential) + ",SignedHeaders=" + std::string(signed_headers) +
         ",Signature=" + std::string(signature);
}

std::string verdict(const std::expected<Authenticated, AuthError>& r) { return r ? "ok" : to_string(r.error()); }

// The published GET Object example (a range request).
Req get_object_example() {
  Req r;
  r.path = "/test.txt";
  r.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
               {"Range", "bytes=0-9"},
               {"x-amz-content-sha256", std::string(kEmptyHash)},
               {"x-amz-date", "20130524T000000Z"},
               {"Authorization", authz("host;range;x-amz-content-sha256;x-amz-date", kGetSignature)}};
  return r;
}

// Signs a canonical request written out by hand, so a test states the exact canonical form the
// verifier must build.
std::string sign_literal(std::string_view canonical, std::string_view date = "20130524",
                         std::string_view region = "us-east-1", std::string_view service = "s3",
                         std::string_view amz_date = "20130524T000000Z") {
  const auto key = sigv4::signing_key(kSecret, date, region, service);
  const std::string scope =
      std::string(date) + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  return sigv4::hmac_hex(key, sigv4::string_to_sign(canonical, amz_date, scope));
}

TEST(ProxySigV4, PublishedHeaderSignedExamples) {
  struct Case {
    std::string name;
    Req req;
  };
  std::vector<Case> cases;
  cases.push_back({"GET Object with a range", get_object_example()});
  {
    Req r;  // the path is signed exactly as sent, escape included
    r.method = "PUT";
    r.path = "/test%24file.text";
    r.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                 {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                 {"x-amz-date", "20130524T000000Z"},
                 {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                 {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
                 {"Authorization", authz("date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
                                         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd")}};
    cases.push_back({"PUT Object", r});
  }
  const std::pair<std::string_view, std::string_view> bucket_gets[] = {
      {"lifecycle", "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"max-keys=2&prefix=J", "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"}};
  for (auto [query, sig] : bucket_gets) {
    Req r;
    r.query = query;
    r.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                 {"x-amz-date", "20130524T000000Z"},
                 {"x-amz-content-sha256", std::string(kEmptyHash)},
                 {"Authorization", authz("host;x-amz-content-sha256;x-amz-date", sig)}};
    cases.push_back({"GET ?" + std::string(query), r});
  }
  for (const Case& c : cases) {
    const auto auth = sigv4::verify_inbound(c.req.view(), kExampleTime, example_secret);
    ASSERT_TRUE(auth.has_value()) << c.name << ": " << to_string(auth.error());
    EXPECT_EQ(auth->access_key, kAccess) << c.name;
    EXPECT_EQ(auth->amz_date, "20130524T000000Z") << c.name;
    EXPECT_EQ(auth->scope, kScope) << c.name;
    EXPECT_EQ(auth->signing_key, sigv4::signing_key(kSecret, "20130524", "us-east-1", "s3")) << c.name;
    EXPECT_EQ(auth->payload_hash.kind, PayloadHash::Kind::Sha256) << c.name;
  }
  const auto get = sigv4::verify_inbound(cases[0].req.view(), kExampleTime, example_secret);
  EXPECT_EQ(get->seed_signature, kGetSignature);
  EXPECT_EQ(get->payload_hash.sha256, kEmptyHash);
}

TEST(ProxySigV4, PublishedStreamingUploadVerifiesAndDeframes) {
  Req r;
  r.method = "PUT";
  r.path = "/examplebucket/chunkObject.txt";
  r.headers = {{"Host", "s3.amazonaws.com"},
               {"x-amz-date", "20130524T000000Z"},
               {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
               {"Authorization", authz("content-encoding;content-length;host;x-amz-content-sha256;x-amz-date;"
                                       "x-amz-decoded-content-length;x-amz-storage-class",
                                       "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9")},
               {"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
               {"Content-Encoding", "aws-chunked"},
               {"x-amz-decoded-content-length", "66560"},
               {"Content-Length", "66824"}};
  const auto auth = sigv4::verify_inbound(r.view(), kExampleTime, example_secret);
  ASSERT_TRUE(auth.has_value()) << to_string(auth.error());
  EXPECT_EQ(auth->payload_hash.kind, PayloadHash::Kind::StreamingSigned);
  EXPECT_EQ(auth->seed_signature, "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9");

  const std::string body =
      "10000;chunk-signature=ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648\r\n" +
      std::string(65536, 'a') +
      "\r\n400;chunk-signature=0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497\r\n" +
      std::string(1024, 'a') +
      "\r\n0;chunk-signature=b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9\r\n\r\n";
  ASSERT_EQ(body.size(), 66824u);
  auto stream = deframe(test::scripted(test::pieces(body, 4096)), *auth, 66560);
  const auto out = test::drain(*stream);
  EXPECT_EQ(out.error, std::nullopt);
  ASSERT_EQ(out.items.size(), 2u);  // one item per verified frame
  EXPECT_EQ(out.bytes(), std::string(66560, 'a'));
}

TEST(ProxySigV4, PublishedPresignedExample) {
  Req r;
  r.path = "/test.txt";
  r.query =
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_"
      "request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
      "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404";
  r.headers = {{"Host", "examplebucket.s3.amazonaws.com"}};
  EXPECT_EQ(sigv4::presigned_access_key(r.query), kAccess);
  EXPECT_EQ(sigv4::presigned_signed_headers(r.query), std::vector<std::string>{"host"});
  EXPECT_EQ(sigv4::strip_presign_params(r.query), "");

  const auto auth = sigv4::verify_presigned(r.view(), kExampleTime, example_secret);
  ASSERT_TRUE(auth.has_value()) << to_string(auth.error());
  EXPECT_EQ(auth->seed_signature, "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  EXPECT_EQ(auth->scope, kScope);
  EXPECT_EQ(auth->payload_hash.kind, PayloadHash::Kind::Unsigned);

  // Valid from 900 s before its timestamp up to its expiry, both ends included.
  const std::pair<std::uint64_t, std::string> times[] = {
      {kExampleTime + 86400, "ok"},
      {kExampleTime + 86401, "request date is outside the 900s signature window"},
      {kExampleTime - 900, "ok"},
      {kExampleTime - 901, "request date is outside the 900s signature window"}};
  for (const auto& [now, want] : times)
    EXPECT_EQ(verdict(sigv4::verify_presigned(r.view(), now, example_secret)), want) << now;
}

TEST(ProxySigV4, HeaderSignedWindowEdges) {
  const Req r = get_object_example();
  const std::pair<std::int64_t, std::string> offsets[] = {{0, "ok"},
                                                          {900, "ok"},
                                                          {-900, "ok"},
                                                          {901, "request date is outside the 900s signature window"},
                                                          {-901, "request date is outside the 900s signature window"}};
  for (const auto& [offset, want] : offsets)
    EXPECT_EQ(verdict(sigv4::verify_inbound(r.view(), kExampleTime + offset, example_secret)), want) << offset;
}

// Each row changes the GET Object example; the request must then fail with the given text (or pass).
TEST(ProxySigV4, HeaderSignedFailuresInOrder) {
  const std::string list = "host;range;x-amz-content-sha256;x-amz-date";
  const std::string sig(kGetSignature);
  struct Case {
    std::string name;
    std::function<void(Req&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no authorization", [](Req& r) { r.erase("Authorization"); }, "missing Authorization header"},
      {"authorization with a control byte", [&](Req& r) { r.set("Authorization", authz(list, sig) + "\x01"); },
       "missing Authorization header"},
      {"scheme in lower case",
       [&](Req& r) { r.set("Authorization", "aws4-hmac-sha256" + authz(list, sig).substr(16)); },
       "unsupported auth scheme (only AWS4-HMAC-SHA256)"},
      {"no space after the scheme",
       [&](Req& r) { r.set("Authorization", "AWS4-HMAC-SHA256Credential=" + authz(list, sig).substr(28)); }, "ok"},
      {"signature missing", [&](Req& r) { r.set("Authorization", authz(list, sig).substr(0, 140)); },
       "malformed Authorization header"},
      {"credential of four parts",
       [&](Req& r) { r.set("Authorization", authz(list, sig, "AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3")); },
       "malformed Authorization header"},
      {"credential of six parts",
       [&](Req& r) {
         r.set("Authorization", authz(list, sig, "AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/x/aws4_request"));
       },
       "malformed Authorization header"},
      {"credential not ending in aws4_request",
       [&](Req& r) {
         r.set("Authorization", authz(list, sig, "AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_REQUEST"));
       },
       "malformed Authorization header"},
      {"unknown key",
       [&](Req& r) { r.set("Authorization", authz(list, sig, "AKIDOTHER/20130524/us-east-1/s3/aws4_request")); },
       "unknown access key"},
      {"no x-amz-date, a Date header instead",
       [](Req& r) {
         r.erase("x-amz-date");
         r.set("Date", "Fri, 24 May 2013 00:00:00 GMT");
       },
       "missing x-amz-date"},
      {"x-amz-date one byte short", [](Req& r) { r.set("x-amz-date", "20130524T00000Z"); }, "malformed x-amz-date"},
      {"x-amz-date with a thirteenth month", [](Req& r) { r.set("x-amz-date", "20131324T000000Z"); },
       "malformed x-amz-date"},
      {"date checked before the payload hash",
       [](Req& r) {
         r.set("x-amz-date", "20130524T250000Z");
         r.erase("x-amz-content-sha256");
       },
       "malformed x-amz-date"},
      {"no payload hash", [](Req& r) { r.erase("x-amz-content-sha256"); },
       "x-amz-content-sha256 is required (a streaming proxy cannot hash the body for you)"},
      {"payload literal in lower case", [](Req& r) { r.set("x-amz-content-sha256", "unsigned-payload"); },
       "unrecognised x-amz-content-sha256 value"},
      {"payload digest of 63 digits", [](Req& r) { r.set("x-amz-content-sha256", std::string(kEmptyHash.substr(1))); },
       "unrecognised x-amz-content-sha256 value"},
      {"a signed header the request lacks",
       [&](Req& r) {
         r.set("Authorization", authz("host;range;X-Amz-Meta-Gone;x-amz-content-sha256;x-amz-date", sig));
       },
       "missing signed header: X-Amz-Meta-Gone"},
      {"a signed header with a byte outside visible ASCII", [](Req& r) { r.set("Range", "bytes=0-9\x7f"); },
       "missing signed header: range"},
      {"signature in upper case",
       [&](Req& r) {
         std::string upper = sig;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         r.set("Authorization", authz(list, upper));
       },
       "signature mismatch"},
      {"a signed value changed", [](Req& r) { r.set("Range", "bytes=0-8"); }, "signature mismatch"},
      {"surrounding blanks of a value are trimmed", [](Req& r) { r.set("Range", "  bytes=0-9\t"); }, "ok"},
      {"a field given twice takes the later value",
       [&](Req& r) { r.set("Authorization", authz(list, std::string(64, '0')) + ", Signature=" + sig); }, "ok"},
  };
  for (const Case& c : cases) {
    Req r = get_object_example();
    c.change(r);
    EXPECT_EQ(verdict(sigv4::verify_inbound(r.view(), kExampleTime, example_secret)), c.want) << c.name;
  }
}

// The deliberate differences from textbook SigV4: each canonical request below is what the
// verifier must build, byte for byte, for the request it describes.
TEST(ProxySigV4, CanonicalRequestIsTheRequestAsSent) {
  struct Case {
    std::string name;
    std::string query;
    HeaderPairs headers;  // without authorization; x-amz-date and the payload hash are added
    std::string signed_list;
    std::string canonical;  // without the trailing payload line
    std::string credential_scope = "20130524/us-east-1/s3";
  };
  const std::string hash_upper = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
  const std::vector<Case> cases = {
      {"runs of spaces stay, names as listed",
       "",
       {{"x-amz-meta-a", "a   b"}},
       "Host;x-amz-date;x-amz-meta-a",
       "GET\n/b/k%2Fx\n\nHost:h.test\nx-amz-date:20130524T000000Z\nx-amz-meta-a:a   "
       "b\n\nHost;x-amz-date;x-amz-meta-a\n"},
      {"query raw, sorted by name then value, bare names get '='",
       "prefix=a%2fb&b=2&uploads&&a=1&a=0",
       {},
       "host",
       "GET\n/b/k%2Fx\na=0&a=1&b=2&prefix=a%2fb&uploads=\nhost:h.test\n\nhost\n"},
      {"a name listed twice gives two lines",
       "",
       {},
       "host;host",
       "GET\n/b/k%2Fx\n\nhost:h.test\nhost:h.test\n\nhost;host\n"},
      {"any region and service enter the scope",
       "",
       {},
       "host",
       "GET\n/b/k%2Fx\n\nhost:h.test\n\nhost\n",
       "20130524/moon-base-1/not-s3"},
  };
  for (const Case& c : cases) {
    for (const bool upper_digest : {false, true}) {
      Req r;
      r.path = "/b/k%2Fx";
      r.query = c.query;
      r.headers = c.headers;
      r.set("host", "h.test");
      r.set("x-amz-date", "20130524T000000Z");
      const std::string payload = upper_digest ? hash_upper : std::string(kEmptyHash);
      r.set("x-amz-content-sha256", payload);
      const std::string scope = c.credential_scope;
      const std::string date = scope.substr(0, 8);
      const std::string region = scope.substr(9, scope.find('/', 9) - 9);
      const std::string service = scope.substr(scope.rfind('/') + 1);
      const std::string sig = sign_literal(c.canonical + payload, date, region, service);
      r.set("Authorization", authz(c.signed_list, sig, "AKIAIOSFODNN7EXAMPLE/" + scope + "/aws4_request"));
      const auto auth = sigv4::verify_inbound(r.view(), kExampleTime, example_secret);
      ASSERT_TRUE(auth.has_value()) << c.name << ": " << to_string(auth.error());
      EXPECT_EQ(auth->scope, scope + "/aws4_request") << c.name;
      // The digest is kept in lower case while the canonical request carried it as sent.
      EXPECT_EQ(auth->payload_hash.sha256, kEmptyHash) << c.name;
    }
  }
}

TEST(ProxySigV4, PresignedFailuresInOrder) {
  const std::string cred = "X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request";
  const auto query = [&](std::string_view expires, std::string_view signed_headers, std::string_view date,
                         std::string_view extra) {
    return "X-Amz-Algorithm=AWS4-HMAC-SHA256&" + cred + "&X-Amz-Date=" + std::string(date) +
           "&X-Amz-Expires=" + std::string(expires) + "&X-Amz-SignedHeaders=" + std::string(signed_headers) +
           std::string(extra);
  };
  // Signs the query (all but X-Amz-Signature, which it appends) the way the verifier must read it.
  const auto presign = [&](std::string q, std::string_view signed_line, std::string_view header_lines) {
    const std::string canonical = "GET\n/b/k\n" + sigv4::canonicalize_query(q) + "\n" + std::string(header_lines) +
                                  "\n" + std::string(signed_line) + "\nUNSIGNED-PAYLOAD";
    return q + "&X-Amz-Signature=" + sign_literal(canonical);
  };
  const std::string good = presign(query("60", "host", "20130524T000000Z", ""), "host", "host:h.test\n");
  struct Case {
    std::string name;
    std::string query;
    std::uint64_t now;
    std::string want;
  };
  const std::string ten_years = std::to_string(10ull * 365 * 86400);
  const std::vector<Case> cases = {
      {"good", good, kExampleTime, "ok"},
      {"empty query", "", kExampleTime, "unsupported auth scheme (only AWS4-HMAC-SHA256)"},
      {"other algorithm", "X-Amz-Algorithm=AWS4-HMAC-SHA1&" + good.substr(33), kExampleTime,
       "unsupported auth scheme (only AWS4-HMAC-SHA256)"},
      {"no signature", query("60", "host", "20130524T000000Z", ""), kExampleTime, "malformed Authorization header"},
      {"no date", "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=x&X-Amz-Expires=1", kExampleTime,
       "missing x-amz-date"},
      {"expires empty", query("", "host", "20130524T000000Z", "&X-Amz-Signature=x"), kExampleTime,
       "malformed Authorization header"},
      {"expires negative", query("-1", "host", "20130524T000000Z", "&X-Amz-Signature=x"), kExampleTime,
       "malformed Authorization header"},
      {"expires beyond 64 bits", query("18446744073709551616", "host", "20130524T000000Z", "&X-Amz-Signature=x"),
       kExampleTime, "malformed Authorization header"},
      {"no signed headers",
       "X-Amz-Algorithm=AWS4-HMAC-SHA256&" + cred + "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=1&X-Amz-Signature=x",
       kExampleTime, "malformed Authorization header"},
      {"credential of four parts",
       "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AK%2F20130524%2Fus-east-1%2Fs3&X-Amz-Date=20130524T000000Z"
       "&X-Amz-Expires=1&X-Amz-SignedHeaders=host&X-Amz-Signature=x",
       kExampleTime, "malformed Authorization header"},
      {"unknown key",
       "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AK%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date="
       "20130524T000000Z&X-Amz-Expires=1&X-Amz-SignedHeaders=host&X-Amz-Signature=x",
       kExampleTime, "unknown access key"},
      {"malformed date", query("60", "host", "2013-05-24T0000Z", "&X-Amz-Signature=x"), kExampleTime,
       "malformed x-amz-date"},
      {"expiry reached", good, kExampleTime + 60, "ok"},
      {"expired", good, kExampleTime + 61, "request date is outside the 900s signature window"},
      {"timestamp 901 s ahead", good, kExampleTime - 901, "request date is outside the 900s signature window"},
      {"expires near 2^64 saturates", query("18446744073709551615", "host", "20130524T000000Z", "&X-Amz-Signature=x"),
       ~std::uint64_t{0}, "signature mismatch"},
      {"separator sent encoded", query("60", "host%3Bx-amz-date", "20130524T000000Z", "&X-Amz-Signature=x"),
       kExampleTime, "missing signed header: host%3Bx-amz-date"},
      {"ten years of validity", presign(query(ten_years, "host", "20130524T000000Z", ""), "host", "host:h.test\n"),
       kExampleTime + 10ull * 365 * 86400, "ok"},
      {"security token is signed like any parameter",
       presign(query("60", "host", "20130524T000000Z", "&X-Amz-Security-Token=tok%2Fen"), "host", "host:h.test\n"),
       kExampleTime, "ok"},
      {"plus sign before expires", presign(query("+60", "host", "20130524T000000Z", ""), "host", "host:h.test\n"),
       kExampleTime, "ok"},
      {"signature in upper case",
       good.substr(0, good.size() - 64) +
           [&] {
             std::string s = good.substr(good.size() - 64);
             for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return s;
           }(),
       kExampleTime, "signature mismatch"},
      {"first occurrence of a parameter counts", good + "&X-Amz-Expires=999999", kExampleTime + 61,
       "request date is outside the 900s signature window"},
  };
  for (const Case& c : cases) {
    Req r;
    r.path = "/b/k";
    r.query = c.query;
    r.headers = {{"Host", "h.test"}};
    EXPECT_EQ(verdict(sigv4::verify_presigned(r.view(), c.now, example_secret)), c.want) << c.name;
  }
}

TEST(ProxySigV4, ParseAuthorization) {
  const auto parsed = sigv4::parse_authz(
      "AWS4-HMAC-SHA256Credential=AK//r/s/aws4_request, SignedHeaders=Host;;x-amz-date , Signature=abc,Extra=1");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, (ParsedAuthz{"AK", "", "r", "s", {"Host", "", "x-amz-date"}, "abc"}));
  EXPECT_EQ(sigv4::access_key_of("AWS4-HMAC-SHA256 Credential=K/d/r/s/aws4_request,SignedHeaders=a,Signature=x"), "K");
  EXPECT_EQ(sigv4::access_key_of("AWS4-HMAC-SHA256 Credential=K/d/r/s/aws4_request,SignedHeaders=a"), std::nullopt);
  EXPECT_EQ(sigv4::signed_header_names("AWS4-HMAC-SHA256 Credential=K/d/r/s/aws4_request,SignedHeaders=b;a,Signature="),
            (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(sigv4::signed_header_names("Bearer x").empty());
  EXPECT_EQ(sigv4::parse_authz("AWS4").error().kind, AuthErrorKind::UnsupportedScheme);
}

TEST(ProxySigV4, Dates) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"20130524T000000Z", kExampleTime},         {"19700101T000000Z", 0},
      {"19691231T235959Z", std::nullopt},          // before the epoch
      {"20130231T000000Z", 1362268800},            // 31 February 2013 is 3 March
      {"20120231T000000Z", 1330646400},            // and 2 March in a leap year
      {"20130524T235960Z", kExampleTime + 86400},  // a leap second
      {"20130524T235961Z", std::nullopt},         {"20130524T240000Z", std::nullopt},
      {"20130524T006000Z", std::nullopt},         {"20130500T000000Z", std::nullopt},
      {"20130532T000000Z", std::nullopt},         {"20130024T000000Z", std::nullopt},
      {"20130524 000000Z", std::nullopt},         {"20130524T000000z", std::nullopt},
      {"2013052AT000000Z", std::nullopt},         {"20130524T000000Z0", std::nullopt},
      {"99991231T235959Z", 253402300799},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(sigv4::parse_amz_date(text), want) << text;
}

TEST(ProxySigV4, PayloadHashKinds) {
  using K = PayloadHash::Kind;
  const std::pair<std::string, std::optional<PayloadHash>> cases[] = {
      {"UNSIGNED-PAYLOAD", PayloadHash{K::Unsigned, {}}},
      {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD", PayloadHash{K::StreamingSigned, {}}},
      {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER", PayloadHash{K::StreamingSigned, {}}},
      {"STREAMING-UNSIGNED-PAYLOAD-TRAILER", PayloadHash{K::StreamingUnsignedTrailer, {}}},
      {"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
       PayloadHash{K::Sha256, std::string(kEmptyHash)}},
      {std::string(kEmptyHash), PayloadHash{K::Sha256, std::string(kEmptyHash)}},
      {"unsigned-payload", std::nullopt},
      {"STREAMING-UNSIGNED-PAYLOAD", std::nullopt},
      {std::string(kEmptyHash) + "0", std::nullopt},
      {"g" + std::string(kEmptyHash.substr(1)), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(PayloadHash::parse(value), want) << value;
}

TEST(ProxySigV4, QueryLookups) {
  const std::pair<std::string_view, std::string_view> canonical[] = {{"b=2&a=1&&a=0", "a=0&a=1&b=2"},
                                                                     {"uploads", "uploads="},
                                                                     {"", ""},
                                                                     {"a==b&a=", "a=&a==b"},
                                                                     {"%7e=1&~=2&Z=3", "%7e=1&Z=3&~=2"}};
  for (const auto& [query, want] : canonical) EXPECT_EQ(sigv4::canonicalize_query(query), want) << query;

  const std::pair<std::string_view, std::string_view> stripped[] = {
      {"X-Amz-Date=1&prefix=a&&x-amz-date=2", "prefix=a&x-amz-date=2"},
      {"X-Amz-Security-Token=t&X-Amz-Algorithm&list-type=2&X-Amz-Signature=s", "list-type=2"},
      {"X-Amz-Credential%3Dx=1&X-Amz-Expires=9", "X-Amz-Credential%3Dx=1"}};
  for (const auto& [query, want] : stripped) EXPECT_EQ(sigv4::strip_presign_params(query), want) << query;

  const std::pair<std::string_view, std::optional<std::string>> keys[] = {
      {"a=1&X-Amz-Credential=AK%2F20130524%2Fx", "AK"},
      {"X-Amz-Credential=AK/20130524", "AK"},
      {"X-Amz-Credential=AK", "AK"},
      {"X-Amz-Credential=%2FAK/x&X-Amz-Credential=BK/x", std::nullopt},  // no later piece is tried
      {"x-amz-credential=AK/x", std::nullopt},
      {"X-Amz-Credential=A%FFK/x", "A\xEF\xBF\xBDK"},
      {"", std::nullopt}};
  for (const auto& [query, want] : keys) EXPECT_EQ(sigv4::presigned_access_key(query), want) << query;

  EXPECT_EQ(sigv4::presigned_signed_headers("X-Amz-SignedHeaders=host%3Bx-amz-date;range"),
            (std::vector<std::string>{"host", "x-amz-date", "range"}));
  EXPECT_TRUE(sigv4::presigned_signed_headers("a=1").empty());
  EXPECT_EQ(sigv4::percent_decode("a%2fb+c%zz%4"), "a/b+c%zz%4");
}

// sign_outbound against the project's independent signer: the same request signed by both must
// carry the same headers and the same Authorization value.
TEST(ProxySigV4, SignOutboundMatchesIndependentSigner) {
  struct Case {
    std::string name;
    testing::S3Request req;
    testing::Payload payload;
    std::string region;
    std::uint64_t now;
  };
  const std::string body = "Welcome to Amazon S3.";
  const std::vector<Case> cases = {
      {"plain GET",
       {"GET", "bucket", "photos/a.jpg", {}, {}},
       testing::Payload::unsigned_payload(),
       "us-east-1",
       kExampleTime},
      {"PUT with a digest and headers",
       {"PUT", "bucket", "dir/file name+1.txt", {}, {{"Content-Type", "text/plain"}, {"x-amz-meta-Colour", "blue"}}},
       testing::Payload::hashed(body),
       "eu-central-1",
       kExampleTime + 12345},
      {"listing with a query",
       {"GET", "bucket", "", {{"list-type", "2"}, {"prefix", "a b/c"}, {"delimiter", "/"}, {"uploads", ""}}, {}},
       testing::Payload::unsigned_payload(),
       "auto",
       4102444800},
      {"a range at the epoch",
       {"GET", "b", "k", {}, {{"Range", "bytes=0-9"}}},
       testing::Payload::unsigned_payload(),
       "r",
       0},
  };
  for (const Case& c : cases) {
    const testing::Signer signer(testing::Endpoint{"127.0.0.1", 443, "provider.test", testing::Addressing::Path},
                                 testing::Credentials{"PROVIDERKEY", "provider/secret", c.region, "s3"});
    const testing::Prepared want = signer.sign(c.req, c.payload, c.now);
    const std::size_t q = want.target.find('?');
    const std::string path = want.target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : want.target.substr(q + 1);
    const HeaderPairs forwarded(c.req.headers.begin(), c.req.headers.end());
    const std::string payload = testing::content_sha256_value(c.payload);
    const HeaderPairs got = sigv4::sign_outbound(
        OutboundRequest{forwarded, c.req.method, signer.host_of(c.req), path, query, payload, c.region, "s3"},
        "PROVIDERKEY", "provider/secret", c.now);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().first, "authorization") << c.name;
    HeaderPairs expected(want.headers.begin(), want.headers.end());
    std::sort(expected.begin(), expected.end());
    HeaderPairs sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, expected) << c.name;
  }
}

TEST(ProxySigV4, SignOutboundHeaderList) {
  const HeaderPairs forwarded = {{"X-Amz-Meta-A", "  v  "},       {"Host", "client.example"}, {"x-amz-date", "old"},
                                 {"X-AMZ-CONTENT-SHA256", "old"}, {"x-amz-meta-b", "1"},      {"X-Amz-Meta-B", "2"},
                                 {"content-type", "a  b"}};
  const HeaderPairs got = sigv4::sign_outbound(
      OutboundRequest{forwarded, "PUT", "provider.test", "/p/k", "", "UNSIGNED-PAYLOAD", "r", "s3"}, "PK", "ps", 0);
  ASSERT_EQ(got.size(), 8u);
  const HeaderPairs signed_part(got.begin(), got.end() - 1);
  // Sorted stably by name: repeated names keep their order, nothing is merged or collapsed.
  const HeaderPairs want = {
      {"content-type", "a  b"},           {"host", "provider.test"}, {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
      {"x-amz-date", "19700101T000000Z"}, {"x-amz-meta-a", "v"},     {"x-amz-meta-b", "1"}};
  EXPECT_EQ(HeaderPairs(signed_part.begin(), signed_part.end() - 1), want);
  EXPECT_EQ(signed_part.back(), (std::pair<std::string, std::string>{"x-amz-meta-b", "2"}));
  const std::string canonical =
      "PUT\n/p/k\n\ncontent-type:a  b\nhost:provider.test\nx-amz-content-sha256:UNSIGNED-PAYLOAD\n"
      "x-amz-date:19700101T000000Z\nx-amz-meta-a:v\nx-amz-meta-b:1\nx-amz-meta-b:2\n\n"
      "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-meta-a;x-amz-meta-b;x-amz-meta-b\nUNSIGNED-PAYLOAD";
  const auto key = sigv4::signing_key("ps", "19700101", "r", "s3");
  const std::string sig =
      sigv4::hmac_hex(key, sigv4::string_to_sign(canonical, "19700101T000000Z", "19700101/r/s3/aws4_request"));
  EXPECT_EQ(got.back(), (std::pair<std::string, std::string>{
                            "authorization",
                            "AWS4-HMAC-SHA256 Credential=PK/19700101/r/s3/aws4_request, SignedHeaders=content-type;"
                            "host;x-amz-content-sha256;x-amz-date;x-amz-meta-a;x-amz-meta-b;x-amz-meta-b, Signature=" +
                                sig}));
}

}  // namespace
}  // namespace quorv::proxy

#include "gateway/s3/sigv4.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorv::gw {
namespace {

constexpr std::string_view kAccess = "AKIAIOSFODNN7EXAMPLE";
constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kScope = "20130524/us-east-1/s3/aws4_request";

struct Req {
  std::string method = "GET";
  std::string path = "/";
  std::string query;
  HeaderList headers;
  std::string body;

  SignedRequest view() const { return SignedRequest{method, path, query, lookup_in(headers), body}; }
  void set(const std::string& name, const std::string& value) {
    for (auto& [k, v] : headers)
      if (k == name) {
        v = value;
        return;
      }
    headers.emplace_back(name, value);
  }
  void erase(const std::string& name) { std::erase_if(headers, [&](const auto& h) { return h.first == name; }); }
};

std::string authz(std::string_view signed_headers, std::string_view signature) {
  return "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,SignedHeaders=" +
         std::string(signed_headers) + ",Signature=" + std::string(signature);
}

// The published GET Object example (range request).
Req get_object_example() {
  Req r;
  r.path = "/test.txt";
  r.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
               {"Range", "bytes=0-9"},
               {"x-amz-content-sha256", std::string(kEmptyHash)},
               {"x-amz-date", "20130524T000000Z"},
               {"Authorization", authz("host;range;x-amz-content-sha256;x-amz-date",
                                       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41")}};
  return r;
}

// Signs a canonical request written out by hand: verification succeeds exactly when the
// gateway builds the same canonical request.
void sign_literal(Req& r, std::string_view signed_headers, std::string_view canonical) {
  const auto key = sigv4::signing_key(kSecret, "20130524", "us-east-1", "s3");
  const std::string sig = sigv4::hmac_hex(key, sigv4::string_to_sign(canonical, "20130524T000000Z", kScope));
  r.set("Authorization", authz(signed_headers, sig));
}

TEST(SigV4, PublishedHeaderSignedExamples) {
  {
    const Req r = get_object_example();
    const auto auth = sigv4::verify(r.view(), kAccess, kSecret);
    ASSERT_TRUE(auth.has_value()) << auth.error().to_string();
    EXPECT_EQ(auth->access_key, kAccess);
    EXPECT_EQ(auth->seed_signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    EXPECT_EQ(auth->amz_date, "20130524T000000Z");
    EXPECT_EQ(auth->scope, kScope);
    EXPECT_EQ(auth->signing_key, sigv4::signing_key(kSecret, "20130524", "us-east-1", "s3"));
  }
  {  // PUT Object, with an escaped path and a body.
    Req r;
    r.method = "PUT";
    r.path = "/test%24file.text";
    r.body = "Welcome to Amazon S3.";
    r.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                 {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                 {"x-amz-date", "20130524T000000Z"},
                 {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                 {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
                 {"Authorization", authz("date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
                                         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd")}};
    const auto auth = sigv4::verify(r.view(), kAccess, kSecret);
    EXPECT_TRUE(auth.has_value()) << auth.error().to_string();
  }
  // GET Bucket Lifecycle (a value-less parameter) and GET Bucket (List Objects).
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
    const auto auth = sigv4::verify(r.view(), kAccess, kSecret);
    EXPECT_TRUE(auth.has_value()) << query << ": " << auth.error().to_string();
  }
}

TEST(SigV4, PublishedPresignedExample) {
  Req r;
  r.path = "/test.txt";
  r.query =
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_"
      "request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
      "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404";
  r.headers = {{"Host", "examplebucket.s3.amazonaws.com"}};
  const auto lookup = [](std::string_view key) -> std::optional<std::string> {
    if (key == kAccess) return std::string(kSecret);
    return std::nullopt;
  };
  EXPECT_TRUE(sigv4::is_presigned(r.query));
  EXPECT_EQ(sigv4::presigned_access_key(r.query), kAccess);
  const std::uint64_t signed_at = 1369353600;  // 2013-05-24T00:00:00Z
  auto ok = sigv4::verify_presigned(r.view(), signed_at + 86400, lookup);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(*ok, kAccess);
  EXPECT_EQ(sigv4::verify_presigned(r.view(), signed_at + 86401, lookup).error().to_string(), "signature mismatch");
  EXPECT_EQ(sigv4::verify_presigned(r.view(), signed_at, [](std::string_view) { return std::optional<std::string>(); })
                .error()
                .to_string(),
            "unknown access key");
}

// Keys derived for earlier requests are kept: one must never stand in for another secret or scope,
// whatever order the requests come in.
TEST(SigV4, RememberedKeysMatchTheirSecretAndScope) {
  const Req example = get_object_example();
  Req other_region = example;
  other_region.set("Authorization",
                   "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/eu-west-1/s3/aws4_request,"
                   "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,Signature=" +
                       std::string(64, '0'));
  struct Case {
    const Req* req;
    std::string_view secret;
    bool ok;
  } cases[] = {
      {&example, kSecret, true},
      {&example, "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEz", false},  // one byte of the secret differs
      {&example, kSecret, true},
      {&other_region, kSecret, false},  // same secret and date, another region
      {&example, "", false},
      {&example, kSecret, true},
  };
  for (int round = 0; round < 3; ++round) {  // past the few keys a thread keeps
    for (const auto& c : cases) {
      const auto auth = sigv4::verify(c.req->view(), kAccess, c.secret);
      EXPECT_EQ(auth.has_value(), c.ok) << c.secret;
      if (auth) {
        EXPECT_EQ(auth->signing_key, sigv4::signing_key(kSecret, "20130524", "us-east-1", "s3"));
      } else {
        EXPECT_EQ(auth.error().to_string(), "signature mismatch");
      }
    }
    for (int i = 0; i < 10; ++i) {
      const std::string secret = "filler-" + std::to_string(i);
      EXPECT_FALSE(sigv4::verify(example.view(), kAccess, secret).has_value());
    }
  }
}

// Each row changes the GET Object example; the request must then fail with the given text.
TEST(SigV4, HeaderSignedDeviations) {
  const std::string good_sig = "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41";
  const std::string signed_list = "host;range;x-amz-content-sha256;x-amz-date";
  struct Case {
    std::string name;
    std::function<void(Req&)> change;
    std::string want;  // empty: success
  };
  const std::string cred = "Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request";
  const std::vector<Case> cases = {
      {"no authorization", [](Req& r) { r.erase("Authorization"); }, "missing Authorization header"},
      {"authorization with a control byte", [&](Req& r) { r.set("Authorization", authz(signed_list, good_sig) + "\x01"); },
       "missing Authorization header"},
      {"other algorithm", [&](Req& r) { r.set("Authorization", "AWS4-HMAC-SHA512 " + cred + ",SignedHeaders=host,Signature=x"); },
       "unsupported auth scheme (only AWS4-HMAC-SHA256)"},
      {"no space after algorithm",
       [&](Req& r) { r.set("Authorization", "AWS4-HMAC-SHA256" + cred + ",SignedHeaders=" + signed_list + ",Signature=" + good_sig); },
       ""},
      {"spaces around fields",
       [&](Req& r) { r.set("Authorization", "AWS4-HMAC-SHA256   " + cred + " , SignedHeaders=" + signed_list + " ,Signature=" + good_sig + " "); },
       ""},
      {"credential with four parts",
       [&](Req& r) { r.set("Authorization", "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/aws4_request,SignedHeaders=host,Signature=" + good_sig); },
       "malformed Authorization header"},
      {"credential not ending in aws4_request",
       [&](Req& r) { r.set("Authorization", "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws5_request,SignedHeaders=host,Signature=" + good_sig); },
       "malformed Authorization header"},
      {"no signature", [&](Req& r) { r.set("Authorization", "AWS4-HMAC-SHA256 " + cred + ",SignedHeaders=host"); },
       "malformed Authorization header"},
      {"lower-case field name", [&](Req& r) { r.set("Authorization", "AWS4-HMAC-SHA256 " + cred + ",signedheaders=host,Signature=" + good_sig); },
       "malformed Authorization header"},
      {"other access key",
       [&](Req& r) { r.set("Authorization", "AWS4-HMAC-SHA256 Credential=AKIAOTHER/20130524/us-east-1/s3/aws4_request,SignedHeaders=host,Signature=" + good_sig); },
       "unknown access key"},
      {"no x-amz-date", [](Req& r) { r.erase("x-amz-date"); }, "missing x-amz-date"},
      {"upper-case payload hash",
       [](Req& r) { r.set("x-amz-content-sha256", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"); },
       "payload hash mismatch (body does not match x-amz-content-sha256)"},
      {"body that does not match", [](Req& r) { r.body = "x"; },
       "payload hash mismatch (body does not match x-amz-content-sha256)"},
      {"signed header absent", [&](Req& r) { r.set("Authorization", authz(signed_list + ";x-amz-meta-a", good_sig)); },
       "missing signed header: x-amz-meta-a"},
      {"empty name in signed list", [&](Req& r) { r.set("Authorization", authz("host;;range;x-amz-content-sha256;x-amz-date", good_sig)); },
       "missing signed header: "},
      {"signed header with a non-ASCII value", [](Req& r) { r.set("Range", "bytes=0-9\xC3\xA9"); },
       "missing signed header: range"},
      {"signed header name as listed, not lower-cased",
       [&](Req& r) { r.set("Authorization", authz("Host;range;x-amz-content-sha256;x-amz-date", good_sig)); },
       "signature mismatch"},
      {"signed header value changed", [](Req& r) { r.set("Range", "bytes=0-10"); }, "signature mismatch"},
      {"query added", [](Req& r) { r.query = "x=1"; }, "signature mismatch"},
      {"other secret date in x-amz-date", [](Req& r) { r.set("x-amz-date", "20130525T000000Z"); }, "signature mismatch"},
      {"last signature byte differs", [&](Req& r) { r.set("Authorization", authz(signed_list, good_sig.substr(0, 63) + "2")); },
       "signature mismatch"},
      {"signature one byte short", [&](Req& r) { r.set("Authorization", authz(signed_list, good_sig.substr(0, 63))); },
       "signature mismatch"},
      {"upper-case signature", [&](Req& r) { r.set("Authorization", authz(signed_list, "F0E8BDB87C964420E857BD35B5D6ED310BD44F0170ABA48DD91039C6036BDB41")); },
       "signature mismatch"},
      // Header-signed requests carry no expiry: an old date is fine when the signature holds.
      {"old request still valid", [](Req&) {}, ""},
  };
  for (const Case& c : cases) {
    Req r = get_object_example();
    c.change(r);
    const auto got = sigv4::verify(r.view(), kAccess, kSecret);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().to_string(), c.want) << c.name;
    }
  }
}

// The canonical request is written out here; a signature over it must verify.
TEST(SigV4, CanonicalRequestRules) {
  struct Case {
    std::string name, query, body;
    HeaderList extra;
    std::optional<std::string> content_sha;  // none: header absent
    std::string signed_headers, canonical;
  };
  const std::string body_hash = sigv4::sha256_hex("hello");
  const std::vector<Case> cases = {
      {"value-less parameter", "uploads", "", {}, std::string(kEmptyHash), "host;x-amz-date",
       "GET\n/k\nuploads=\nhost:h\nx-amz-date:20130524T000000Z\n\nhost;x-amz-date\n" + std::string(kEmptyHash)},
      {"trailing ampersand gives an empty pair", "a=1&", "", {}, std::string(kEmptyHash), "host;x-amz-date",
       "GET\n/k\n=&a=1\nhost:h\nx-amz-date:20130524T000000Z\n\nhost;x-amz-date\n" + std::string(kEmptyHash)},
      {"equal names ordered by value, nothing re-encoded", "b=2&a=z&a=%2Fy", "", {}, std::string(kEmptyHash),
       "host;x-amz-date",
       "GET\n/k\na=%2Fy&a=z&b=2\nhost:h\nx-amz-date:20130524T000000Z\n\nhost;x-amz-date\n" + std::string(kEmptyHash)},
      {"value trimmed, inner spaces kept", "", "", {{"x-amz-meta-a", "  a   b \t"}}, std::string(kEmptyHash),
       "x-amz-meta-a;host;x-amz-date",
       "GET\n/k\n\nhost:h\nx-amz-date:20130524T000000Z\nx-amz-meta-a:a   b\n\nhost;x-amz-date;x-amz-meta-a\n" +
           std::string(kEmptyHash)},
      {"absent content hash: the body's digest", "", "hello", {}, std::nullopt, "host;x-amz-date",
       "GET\n/k\n\nhost:h\nx-amz-date:20130524T000000Z\n\nhost;x-amz-date\n" + body_hash},
      {"unsigned payload skips the body", "", "anything", {}, "UNSIGNED-PAYLOAD", "host;x-amz-date",
       "GET\n/k\n\nhost:h\nx-amz-date:20130524T000000Z\n\nhost;x-amz-date\nUNSIGNED-PAYLOAD"},
      {"streaming value skips the body", "", "5;chunk-signature=x", {}, "STREAMING-UNSIGNED-PAYLOAD-TRAILER",
       "host;x-amz-date",
       "GET\n/k\n\nhost:h\nx-amz-date:20130524T000000Z\n\nhost;x-amz-date\nSTREAMING-UNSIGNED-PAYLOAD-TRAILER"},
  };
  for (const Case& c : cases) {
    Req r;
    r.path = "/k";
    r.query = c.query;
    r.body = c.body;
    r.headers = {{"host", "h"}, {"x-amz-date", "20130524T000000Z"}};
    for (const auto& h : c.extra) r.headers.push_back(h);
    if (c.content_sha) r.headers.emplace_back("x-amz-content-sha256", *c.content_sha);
    sign_literal(r, c.signed_headers, c.canonical);
    const auto got = sigv4::verify(r.view(), kAccess, kSecret);
    EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
  }
  EXPECT_EQ(sigv4::canonicalize_query(""), "");
  EXPECT_EQ(sigv4::canonicalize_query("&&"), "=&=&=");
}

TEST(SigV4, PresignedDeviations) {
  const auto lookup = [](std::string_view key) -> std::optional<std::string> {
    if (key == kAccess) return std::string(kSecret);
    return std::nullopt;
  };
  const std::uint64_t t0 = 1369353600;
  // A presigned GET whose query (without the signature) is `q` and whose signed headers are `sh`.
  // The canonical query is `q` itself: its pairs are already in order.
  const auto signature = [&](const std::string& q) {
    const std::string canonical = "GET\n/k\n" + q + "\nhost:h\n\nhost\nUNSIGNED-PAYLOAD";
    const auto key = sigv4::signing_key(kSecret, "20130524", "us-east-1", "s3");
    return sigv4::hmac_hex(key, sigv4::string_to_sign(canonical, "20130524T000000Z", kScope));
  };
  const auto presign = [&](const std::string& q) { return q + "&X-Amz-Signature=" + signature(q); };
  const std::string cred = "X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request";
  const auto query_with = [&](std::string expires) {
    return "X-Amz-Algorithm=AWS4-HMAC-SHA256&" + cred + "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=" + expires +
           "&X-Amz-SignedHeaders=host";
  };
  struct Case {
    std::string name, query;
    std::uint64_t now;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"expires 0 at the signing second", presign(query_with("0")), t0, ""},
      {"expires 0 one second later", presign(query_with("0")), t0 + 1, "signature mismatch"},
      {"more than a week is accepted", presign(query_with("+999999999")), t0 + 900000000, ""},
      {"signing time in the future", presign(query_with("60")), t0 - 86400, ""},
      {"expires saturates", presign(query_with("18446744073709551615")), ~0ULL, ""},
      {"empty piece dropped", "&" + query_with("60") + "&&X-Amz-Signature=" + signature(query_with("60")) + "&", t0, ""},
      {"no algorithm", "X-Amz-Signature=x&" + cred, t0, "unsupported auth scheme (only AWS4-HMAC-SHA256)"},
      {"other algorithm", "X-Amz-Algorithm=AWS4-HMAC-SHA1&X-Amz-Signature=x", t0,
       "unsupported auth scheme (only AWS4-HMAC-SHA256)"},
      {"no credential", "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=x", t0, "malformed Authorization header"},
      {"no date", "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=x&" + cred, t0, "missing x-amz-date"},
      {"negative expiry", presign(query_with("-1")), t0, "malformed Authorization header"},
      {"no signed headers",
       "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=x&" + cred + "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=1",
       t0, "malformed Authorization header"},
      {"extended date form",
       "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=x&" + cred +
           "&X-Amz-Date=2013-05-24T00:00:00Z&X-Amz-Expires=1&X-Amz-SignedHeaders=host",
       t0, "malformed Authorization header"},
      {"escaped separator in signed headers",
       "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=x&" + cred +
           "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=1&X-Amz-SignedHeaders=host%3Bx-amz-date",
       t0, "missing signed header: host%3Bx-amz-date"},
      {"signature tampered", presign(query_with("60")) + "0", t0, "signature mismatch"},
  };
  for (const Case& c : cases) {
    Req r;
    r.path = "/k";
    r.query = c.query;
    r.headers = {{"host", "h"}};
    const auto got = sigv4::verify_presigned(r.view(), c.now, lookup);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().to_string(), c.want) << c.name;
    }
  }
}

TEST(SigV4, AccessKeyExtraction) {
  EXPECT_EQ(sigv4::access_key_of(authz("host", "x")), kAccess);
  EXPECT_EQ(sigv4::access_key_of("Bearer x"), std::nullopt);
  EXPECT_EQ(sigv4::access_key_of("AWS4-HMAC-SHA256 Credential=/a/b/c/aws4_request,SignedHeaders=,Signature="), "");
  const std::pair<std::string_view, std::optional<std::string>> presigned[] = {
      {"X-Amz-Credential=AK%2F20130524%2Fr%2Fs3%2Faws4_request", "AK"},
      {"a=1&X-Amz-Credential=AK/x&X-Amz-Credential=OTHER/x", "AK"},
      {"X-Amz-Credential=%2Fx", std::nullopt},
      {"X-Amz-Credential=AK%2fx", "AK%2fx"},
      {"x-amz-credential=AK/x", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [q, want] : presigned) EXPECT_EQ(sigv4::presigned_access_key(q), want) << q;
  EXPECT_FALSE(sigv4::is_presigned("x-amz-signature=1"));
  EXPECT_TRUE(sigv4::is_presigned("aX-Amz-Signature="));
}

TEST(SigV4, AmzDateParsing) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"20130524T000000Z", 1369353600},
      {"19700101T000000Z", 0},
      {"19691231T235959Z", std::nullopt},
      {"20131301T000000Z", 1388534400},  // month 13 is January of the next year
      {"20131501T000000Z", 1393632000},  // and month 15 its March
      {"201300-1T000000Z", 1354147200},  // day -1 of month 0 is 29 November
      {"20130230T000000Z", 1362182400},  // 30 February is 2 March
      {"20130524T240000Z", 1369440000},
      {"+0130524T000000Z", std::nullopt},
      {"2013+524T000000Z", 1369353600},
      {"2013-05-24T00:00:00Z", std::nullopt},
      {"20130524T000000z", std::nullopt},
      {"2013052xT000000Z", std::nullopt},
      {"20130524 000000Z", std::nullopt},
  };
  for (auto [in, want] : cases) EXPECT_EQ(sigv4::parse_amz_date(in), want) << in;
}

TEST(SigV4, HeaderLookupContract) {
  const HeaderList h = {{"X-Thing", "a"}, {"x-thing", "b"}, {"Bad", "caf\xC3\xA9"}, {"Tab", "a\tb"}};
  const auto look = lookup_in(h);
  EXPECT_EQ(look("x-THING"), "a");
  EXPECT_EQ(look("bad"), std::nullopt);
  EXPECT_EQ(look("tab"), "a\tb");
  EXPECT_EQ(look(""), std::nullopt);
  EXPECT_EQ(look("x thing"), std::nullopt);
}

}  // namespace
}  // namespace quorv::gw

// Seeded random mutations of well-formed inputs through the parsers of client input. A failing
// case prints its seed and input; the run is deterministic.
#include "gateway/s3/chunked.h"
#include "gateway/s3/sigv4.h"
#include "gateway/s3/target.h"
#include "ops/complete_upload.h"
#include "ops/copy_source.h"
#include "ops/delete_objects.h"
#include "testing/mutator.h"

#include <gtest/gtest.h>

namespace quorv::gw {
namespace {

constexpr int kRounds = 100'000;
constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

using testing::Mutator;

Authenticated auth() {
  return Authenticated{"AK", std::string(64, 'a'), "20130524T000000Z", "20130524/us-east-1/s3/aws4_request",
                       sigv4::signing_key(kSecret, "20130524", "us-east-1", "s3")};
}

std::string signed_chunks(const Authenticated& a, const std::vector<std::string>& parts) {
  std::string prev = a.seed_signature, body;
  for (std::size_t i = 0; i <= parts.size(); ++i) {
    const std::string data = i < parts.size() ? parts[i] : "";
    const std::string sig = sigv4::hmac_hex(a.signing_key, "AWS4-HMAC-SHA256-PAYLOAD\n" + a.amz_date + "\n" + a.scope +
                                                               "\n" + prev + "\n" + sigv4::sha256_hex("") + "\n" +
                                                               sigv4::sha256_hex(data));
    char size[32];
    std::snprintf(size, sizeof size, "%zx", data.size());
    body += std::string(size) + ";chunk-signature=" + sig + "\r\n" + data + "\r\n";
    prev = sig;
  }
  return body;
}

TEST(Fuzz, ChunkedDecoder) {
  const Authenticated a = auth();
  const std::vector<std::string> seeds = {
      signed_chunks(a, {"hello ", "world"}),
      signed_chunks(a, {std::string(300, 'x')}),
      "9\r\n123456789\r\n0\r\nx-amz-checksum-crc32c:4waSgw==\r\n\r\n",
      "3;ext=1\r\nabc\r\n0\r\nx-amz-checksum-sha256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=\r\n\r\n"};
  Mutator m(0x5eed0001, {"\r\n", ";", ";chunk-signature=", "ffffffffffffffff", "10000000000000000", "+", "-", " ",
                         "0\r\n", ":", "x-amz-checksum-crc32c:", "=="});
  const std::string_view modes[] = {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"};
  const std::string_view trailers[] = {"", "x-amz-checksum-crc32c", "x-amz-checksum-sha256,x-amz-checksum-crc64nvme"};
  int ok = 0;
  for (int i = 0; i < kRounds; ++i) {
    const std::string body = m.mutate(seeds[static_cast<std::size_t>(m.pick(0, static_cast<int>(seeds.size()) - 1))]);
    const auto mode = modes[static_cast<std::size_t>(m.pick(0, 1))];
    const auto trailer = trailers[static_cast<std::size_t>(m.pick(0, 2))];
    const auto out = decode(body, a, mode, trailer);
    // Fed as a connection hands it over, in pieces cut anywhere, the body decodes alike.
    const std::size_t piece = static_cast<std::size_t>(m.pick(1, 17));
    Decoder decoder(a, mode, trailer);
    std::string pieces;
    std::optional<AuthError> failed;
    for (std::string_view rest = body; !rest.empty() && !decoder.done() && !failed;) {
      std::string_view input = rest.substr(0, piece);
      rest.remove_prefix(input.size());
      while (!input.empty() && !decoder.done() && !failed) {
        auto data = decoder.next(input);
        if (data) pieces.append(*data);
        else failed = data.error();
      }
    }
    if (!failed) {
      if (auto ended = decoder.finish(); !ended) failed = ended.error();
    }
    ASSERT_EQ(out.has_value(), !failed) << "round " << i;
    if (out) ASSERT_EQ(*out, pieces) << "round " << i;
    else ASSERT_EQ(out.error().kind, failed->kind) << "round " << i;
    if (out) {
      ++ok;
      ASSERT_LE(out->size(), body.size()) << "round " << i;
    } else {
      const auto k = out.error().kind;
      ASSERT_TRUE(k == AuthError::Kind::MalformedChunked || k == AuthError::Kind::SignatureMismatch) << "round " << i;
    }
  }
  EXPECT_GT(ok, 0);  // some mutations (extension bytes, trailing bytes) keep a body valid
}

TEST(Fuzz, AuthorizationHeader) {
  const std::string seed =
      "AWS4-HMAC-SHA256 Credential=AK/20130524/us-east-1/s3/aws4_request,SignedHeaders=host;x-amz-date,"
      "Signature=" + std::string(64, 'b');
  Mutator m(0x5eed0002, {",", ";", "/", "=", " ", "Credential=", "SignedHeaders=", "Signature=", "aws4_request",
                         "AWS4-HMAC-SHA256", ";;", "\t"});
  for (int i = 0; i < kRounds; ++i) {
    const std::string value = m.mutate(seed);
    const auto parsed = sigv4::parse_authz(value);
    if (parsed) {
      ASSERT_LE(parsed->signed_headers.size(), value.size() + 1);
      ASSERT_EQ(sigv4::access_key_of(value), parsed->access_key);
    }
    const HeaderList headers = {{"authorization", value}, {"host", "h"}, {"x-amz-date", "20130524T000000Z"}};
    const SignedRequest req{"GET", "/b/k", "a=1", lookup_in(headers), ""};
    const auto verified = sigv4::verify(req, "AK", kSecret);
    ASSERT_FALSE(verified.has_value()) << value;  // a random signature never matches
  }
}

TEST(Fuzz, QueryParsers) {
  const std::string seed =
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AK%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date="
      "20130524T000000Z&X-Amz-Expires=60&X-Amz-SignedHeaders=host&X-Amz-Signature=" + std::string(64, 'c') +
      "&prefix=a%20b+c&list-type=2";
  Mutator m(0x5eed0003, {"&", "=", "%", "%2F", "%zz", "%C3%A9", "%FF", "+", "?", "/", "X-Amz-Signature=", "&&"});
  const HeaderList headers = {{"host", "h"}};
  const DomainSnapshot domains = std::make_shared<const DomainList>(DomainList{"example.test"});
  const auto lookup = [](std::string_view key) -> std::optional<std::string> {
    if (key == "AK") return std::string(kSecret);
    return std::nullopt;
  };
  for (int i = 0; i < kRounds; ++i) {
    const std::string query = m.mutate(seed);
    const std::string target = "/b/k%2F?" + query;
    const auto params = query_params(target);
    std::size_t total = 0;
    for (const auto& [k, v] : params) total += k.size() + v.size();
    ASSERT_LE(total, 3 * query.size());  // U+FFFD is the only growth: three bytes for one
    (void)query_value(query, "prefix");
    (void)sigv4::presigned_access_key(query);
    (void)sigv4::canonicalize_query(query);
    (void)view_request("b.example.test", target, domains);
    const SignedRequest req{"GET", "/b/k", query, lookup_in(headers), ""};
    const auto verified = sigv4::verify_presigned(req, 1369353600, lookup);
    ASSERT_FALSE(verified.has_value()) << query;
  }
}

TEST(Fuzz, CopyAndMultipartBodies) {
  const std::string copy_seed = "/src-bucket/dir%2Fa%20b.txt?versionId=3";
  const std::string range_seed = " bytes= 10 - 2000 ";
  const std::string complete_seed =
      "<CompleteMultipartUpload><Part><PartNumber>2</PartNumber><ETag>\"abc\"</ETag></Part>"
      "<Part><PartNumber> 1 </PartNumber></Part></CompleteMultipartUpload>";
  const std::string delete_seed =
      "<Delete><Quiet>true</Quiet><Object><Key>a&amp;b</Key></Object><Object><Key> &lt;c&gt; </Key></Object></Delete>";
  Mutator m(0x5eed0004, {"/", "?", "%", "%2F", "%FF", "-", "+", "bytes=", "<PartNumber>", "</PartNumber>", "<Key>",
                         "</Key>", "&amp;", "&lt;", "&", "\xC2\x85", "99999999999999999999", "<Quiet>true</Quiet>"});
  for (int i = 0; i < kRounds; ++i) {
    const std::string copy = m.mutate(copy_seed);
    if (const auto src = parse_copy_source(copy)) {
      ASSERT_FALSE(src->bucket.empty()) << copy;
      ASSERT_FALSE(src->key.empty()) << copy;
      ASSERT_EQ(src->bucket.find('/'), std::string::npos) << copy;
    }
    const std::string range = m.mutate(range_seed);
    const auto size = static_cast<std::uint64_t>(m.pick(0, 3000));
    if (const auto r = parse_copy_source_range(range, size)) {
      ASSERT_LE(r->first, r->last) << range;
      ASSERT_LT(r->last, size) << range;
    }
    const std::string complete = m.mutate(complete_seed);
    if (const auto parts = parse_complete_parts(complete)) {
      ASSERT_LE(parts->size(), complete.size() / 26) << complete;  // each needs both tags and a digit
    }
    const std::string body = m.mutate(delete_seed);
    std::size_t total = 0;
    for (const std::string& key : parse_delete_keys(body)) total += key.size();
    ASSERT_LE(total, 3 * body.size()) << body;
    (void)quiet_requested(body);
  }
}

}  // namespace
}  // namespace quorv::gw

#include "gateway/s3/chunked.h"

#include <gtest/gtest.h>

namespace quorv::gw {
namespace {

constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr std::string_view kSigned = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
constexpr std::string_view kUnsignedTrailer = "STREAMING-UNSIGNED-PAYLOAD-TRAILER";

Authenticated example_auth() {
  return Authenticated{"AKIAIOSFODNN7EXAMPLE", "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9",
                       "20130524T000000Z", "20130524/us-east-1/s3/aws4_request",
                       sigv4::signing_key(kSecret, "20130524", "us-east-1", "s3")};
}

// The chained signature of one chunk.
std::string chunk_sig(const Authenticated& a, std::string_view prev, std::string_view data) {
  return sigv4::hmac_hex(a.signing_key, "AWS4-HMAC-SHA256-PAYLOAD\n" + a.amz_date + "\n" + a.scope + "\n" +
                                            std::string(prev) + "\n" + sigv4::sha256_hex("") + "\n" +
                                            sigv4::sha256_hex(data));
}

// A well-formed signed body of the given chunks plus the zero-size chunk.
std::string signed_body(const Authenticated& a, const std::vector<std::string>& parts, std::string seed = {}) {
  std::string prev = seed.empty() ? a.seed_signature : seed;
  std::string body;
  auto add = [&](std::string_view data) {
    const std::string sig = chunk_sig(a, prev, data);
    char size[32];
    std::snprintf(size, sizeof size, "%zx", data.size());
    body += std::string(size) + ";chunk-signature=" + sig + "\r\n" + std::string(data) + "\r\n";
    prev = sig;
  };
  for (const auto& p : parts) add(p);
  add("");
  return body;
}

std::string error_text(const std::expected<std::string, AuthError>& r) {
  return r ? "ok:" + *r : r.error().to_string();
}

// The body fed to a Decoder in pieces of `piece` bytes, as it arrives from a connection.
std::string decoded_in_pieces(std::string_view body, std::size_t piece, const Authenticated& a,
                              std::string_view mode, std::string_view trailer = {}) {
  Decoder decoder(a, mode, trailer);
  std::string out;
  while (!body.empty() && !decoder.done()) {
    std::string_view input = body.substr(0, piece);
    body.remove_prefix(input.size());
    while (!input.empty() && !decoder.done()) {
      auto data = decoder.next(input);
      if (!data) return data.error().to_string();
      out.append(*data);
    }
  }
  if (auto ended = decoder.finish(); !ended) return ended.error().to_string();
  return "ok:" + out;
}

// Whole and in pieces of every small size (line ends and signatures split anywhere), the same answer.
void expect_decoded(std::string_view body, const Authenticated& a, std::string_view mode, std::string_view trailer,
                    const std::string& want, const std::string& name) {
  EXPECT_EQ(error_text(decode(body, a, mode, trailer)), want) << name;
  for (std::size_t piece : {1, 2, 3, 5, 64}) {
    EXPECT_EQ(decoded_in_pieces(body, piece, a, mode, trailer), want) << name << ", pieces of " << piece;
  }
}

TEST(Chunked, PublishedStreamingExample) {
  const Authenticated a = example_auth();
  // The seed signature itself comes from the published request's Authorization header.
  HeaderList headers = {
      {"Host", "s3.amazonaws.com"},
      {"x-amz-date", "20130524T000000Z"},
      {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
      {"Authorization",
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,SignedHeaders=content-"
       "encoding;content-length;host;x-amz-content-sha256;x-amz-date;x-amz-decoded-content-length;x-amz-storage-"
       "class,Signature=4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9"},
      {"x-amz-content-sha256", std::string(kSigned)},
      {"Content-Encoding", "aws-chunked"},
      {"x-amz-decoded-content-length", "66560"},
      {"Content-Length", "66824"}};
  const std::string body = "10000;chunk-signature=ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648\r\n" +
                           std::string(65536, 'a') +
                           "\r\n400;chunk-signature=0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497\r\n" +
                           std::string(1024, 'a') +
                           "\r\n0;chunk-signature=b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9\r\n\r\n";
  ASSERT_EQ(body.size(), 66824u);
  const SignedRequest req{"PUT", "/examplebucket/chunkObject.txt", "", lookup_in(headers), body};
  const auto auth = sigv4::verify(req, "AKIAIOSFODNN7EXAMPLE", kSecret);
  ASSERT_TRUE(auth.has_value()) << auth.error().to_string();
  EXPECT_EQ(auth->seed_signature, a.seed_signature);

  const auto out = decode(body, *auth, kSigned);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(*out, std::string(66560, 'a'));
}

TEST(Chunked, SignedEdgeCases) {
  const Authenticated a = example_auth();
  const std::string good = signed_body(a, {"hello ", "world"});
  const std::string s1 = chunk_sig(a, a.seed_signature, "hello ");
  const std::string s2 = chunk_sig(a, s1, "world");
  const std::string s0 = chunk_sig(a, s2, "");
  const auto line = [](std::string size, std::string sig) { return size + ";chunk-signature=" + sig + "\r\n"; };
  const std::string tail = line("5", s2) + "world\r\n" + line("0", s0);

  struct Case {
    std::string name, body, want;
  };
  std::string flipped = good;
  flipped[flipped.find("hello")] = 'j';
  std::string upper_sig = s1;
  for (char& c : upper_sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"two chunks", good, "ok:hello world"},
      {"data changed", flipped, "signature mismatch"},
      {"no extension", "6\r\nhello \r\n" + tail, "malformed aws-chunked body"},
      {"other extension", "6;foo=bar\r\nhello \r\n" + tail, "malformed aws-chunked body"},
      {"short extension", "6;chunk-signature\r\nhello \r\n" + tail, "malformed aws-chunked body"},
      {"upper-case signature", line("6", upper_sig) + "hello \r\n" + tail, "signature mismatch"},
      {"signature with a trailing space", line("6", s1 + " ") + "hello \r\n" + tail, "signature mismatch"},
      {"upper-case size with plus and spaces", line(" +6 ", s1) + "hello \r\n" + tail, "ok:hello world"},
      {"padded size", line("0006", s1) + "hello \r\n" + tail, "ok:hello world"},
      {"negative size", line("-6", s1) + "hello \r\n" + tail, "malformed aws-chunked body"},
      {"lone plus", line("+", s1) + "hello \r\n" + tail, "malformed aws-chunked body"},
      {"empty size", line("", s1) + "hello \r\n" + tail, "malformed aws-chunked body"},
      {"size overflows 64 bits", line("10000000000000006", s1) + "hello \r\n" + tail, "malformed aws-chunked body"},
      {"size past the end", line("ffffffffffffffff", s1) + "hello \r\n" + tail, "malformed aws-chunked body"},
      {"size line not UTF-8", line("6\xff", s1) + "hello \r\n" + tail, "malformed aws-chunked body"},
      {"no zero-size chunk", line("6", s1) + "hello \r\n" + line("5", s2) + "world\r\n", "malformed aws-chunked body"},
      {"empty body", "", "malformed aws-chunked body"},
      {"one byte", "0", "malformed aws-chunked body"},
      {"no line end at all", "6;chunk-signature=" + s1, "malformed aws-chunked body"},
      {"ends right after the last size line", line("6", s1) + "hello \r\n" + line("5", s2) + "world\r\n" + line("0", s0),
       "ok:hello world"},
      {"bytes after the last chunk are ignored", good + "x-amz-trailer-signature:junk\r\n\r\ngarbage", "ok:hello world"},
      {"data without a line end", line("6", s1) + "hello " + line("5", s2) + "world" + line("0", s0), "ok:hello world"},
      {"wrong seed", signed_body(a, {"hello ", "world"}, std::string(64, '0')), "signature mismatch"},
      {"last chunk unsigned", line("6", s1) + "hello \r\n" + line("5", s2) + "world\r\n0\r\n\r\n",
       "malformed aws-chunked body"},
      {"last chunk signature wrong", line("6", s1) + "hello \r\n" + line("5", s2) + "world\r\n" + line("0", s1),
       "signature mismatch"},
  };
  for (const Case& c : cases) expect_decoded(c.body, a, kSigned, {}, c.want, c.name);
  // The signed trailer variant follows the same rules.
  EXPECT_EQ(error_text(decode(good, a, "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER")), "ok:hello world");
}

TEST(Chunked, UnsignedTrailerChecksums) {
  const Authenticated a = example_auth();
  const std::string data = "123456789";
  const auto body = [&](std::string trailer_lines) { return "9\r\n" + data + "\r\n0\r\n" + trailer_lines + "\r\n"; };
  struct Case {
    std::string name, trailer, body, want;
  };
  const std::vector<Case> cases = {
      {"crc32", "x-amz-checksum-crc32", body("x-amz-checksum-crc32:y/Q5Jg==\r\n"), "ok:123456789"},
      {"crc32c", "x-amz-checksum-crc32c", body("x-amz-checksum-crc32c:4waSgw==\r\n"), "ok:123456789"},
      {"crc64nvme", "x-amz-checksum-crc64nvme", body("x-amz-checksum-crc64nvme:rosUhgp5mIg=\r\n"), "ok:123456789"},
      {"sha1", "x-amz-checksum-sha1", body("x-amz-checksum-sha1:98O8HYCOBHMq32eZZczDTKeuNEE=\r\n"), "ok:123456789"},
      {"sha256", "x-amz-checksum-sha256", body("x-amz-checksum-sha256:FeKw08M4keuw8e9gnsQZQgwg4yDOlMZfvIwzEkSOsiU=\r\n"),
       "ok:123456789"},
      {"name case and spaces", " X-Amz-Checksum-CRC32C ", body("X-AMZ-CHECKSUM-CRC32C: 4waSgw== \r\n"), "ok:123456789"},
      {"no final line end", "x-amz-checksum-crc32c", "9\r\n" + data + "\r\n0\r\nx-amz-checksum-crc32c:4waSgw==",
       "ok:123456789"},
      {"other trailer lines around it", "x-amz-checksum-crc32c",
       body("x-amz-meta-a:1\r\nx-amz-checksum-crc32c:4waSgw==\r\nx-amz-trailer-signature:abc\r\n"), "ok:123456789"},
      {"checksum mismatch", "x-amz-checksum-crc32c", body("x-amz-checksum-crc32c:4waSgA==\r\n"),
       "malformed aws-chunked body"},
      {"checksum of another kind", "x-amz-checksum-crc32", body("x-amz-checksum-crc32:4waSgw==\r\n"),
       "malformed aws-chunked body"},
      {"not base64", "x-amz-checksum-crc32c", body("x-amz-checksum-crc32c:4waSgw\r\n"), "malformed aws-chunked body"},
      {"trailer line missing", "x-amz-checksum-crc32c", body(""), "malformed aws-chunked body"},
      {"body ends at the last chunk", "x-amz-checksum-crc32c", "9\r\n" + data + "\r\n0\r\n", "malformed aws-chunked body"},
      {"trailer line without a colon", "x-amz-checksum-crc32c", body("x-amz-checksum-crc32c 4waSgw==\r\n"),
       "malformed aws-chunked body"},
      {"no trailer named", "", body(""), "ok:123456789"},
      {"unknown trailer name is not checked", "x-amz-meta-foo", body(""), "ok:123456789"},
      {"extensions ignored without signatures", "", "9;chunk-signature=zz\r\n" + data + "\r\n0;x=y\r\n\r\n",
       "ok:123456789"},
      {"framing still checked", "", "a\r\n" + data, "malformed aws-chunked body"},
      {"long extension", "", "9;" + std::string(4000, 'x') + "\r\n" + data + "\r\n0\r\n\r\n", "ok:123456789"},
      // A line is held until it ends, so one longer than any client writes is refused.
      {"size line over the limit", "", "9;" + std::string(5000, 'x') + "\r\n" + data + "\r\n0\r\n\r\n",
       "malformed aws-chunked body"},
      {"trailer line over the limit", "x-amz-checksum-crc32c",
       body("x-amz-meta-a:" + std::string(5000, 'x') + "\r\nx-amz-checksum-crc32c:4waSgw==\r\n"),
       "malformed aws-chunked body"},
      {"a lone CR after the data begins the next size line", "", "4\r\n1234\r5\r\n56789\r\n0\r\n\r\n",
       "ok:123456789"},
  };
  for (const Case& c : cases) expect_decoded(c.body, a, kUnsignedTrailer, c.trailer, c.want, c.name);
  // A signed body with a trailer header: only the chunk signatures count, as for any signed body.
  const std::string signed_one = signed_body(a, {data});
  EXPECT_EQ(error_text(decode(signed_one, a, kSigned, "x-amz-checksum-crc32c")), "ok:123456789");
  // The data of the empty chunk and a zero-length object.
  EXPECT_EQ(error_text(decode("0\r\nx-amz-checksum-crc32c:AAAAAA==\r\n\r\n", a, kUnsignedTrailer,
                                       "x-amz-checksum-crc32c")),
            "ok:");
}

}  // namespace
}  // namespace quorv::gw

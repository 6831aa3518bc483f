/*
 * Pins the S3 error answers down to the exact byte: the XML document and the response built from
 * it, the ready-made errors, the request ids, and the codes and messages chosen for provider and
 * authentication failures. Expected values are written out as literals, so a changed word, escape
 * or header name fails here first. The later tests run tables of cases through a pure mapping and
 * print the input on a mismatch. The tests share no state, so they can run in any order.
 */
#include "proxy/errors.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace quorv::proxy {
namespace {

std::string header(const BufferedResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "<none>";
}

TEST(ProxyS3Error, DocumentAndResponseByteForByte) {
  // Code, message, resource and id are all set; between them the first three hold the five
  // characters XML escapes: & < > " and '.
  S3Error e(400, "Bad<&>Code", "it's \"a\" <b> & c");
  e.resource = "/b&b/k<1>";
  e.request_id = "0123456789ABCDEF";
  EXPECT_EQ(e.to_xml(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Error><Code>Bad&lt;&amp;&gt;Code</Code><Message>it&apos;s &quot;a&quot; &lt;b&gt; &amp; c</Message>"
            "<Resource>/b&amp;b/k&lt;1&gt;</Resource><RequestId>0123456789ABCDEF</RequestId></Error>");

  // Only markup characters are escaped: the control byte \x01 and the two UTF-8 bytes of "é" pass
  // through as they are. The resource is left unset, and its element must still appear, empty.
  S3Error bare(503, "SlowDown", "slow\x01 down \xc3\xa9");
  bare.request_id = "<id>";
  // Taken before into_response(), which consumes the error, so that the body can be compared with
  // it afterwards.
  const std::string xml = bare.to_xml();
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Error><Code>SlowDown</Code><Message>slow\x01 down \xc3\xa9</Message><Resource></Resource>"
            "<RequestId>&lt;id&gt;</RequestId></Error>");
  const BufferedResponse r = std::move(bare).into_response();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, xml);
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(header(r, "content-type"), "application/xml");
  // The header carries the id raw, while the XML body above holds it escaped as &lt;id&gt;.
  EXPECT_EQ(header(r, "x-amz-request-id"), "<id>");
}

TEST(ProxyS3Error, Constructors) {
  const S3Error nb = S3Error::no_such_bucket("photos");
  EXPECT_EQ(nb.status, 404);
  EXPECT_EQ(nb.code, "NoSuchBucket");
  EXPECT_EQ(nb.message, "The specified bucket does not exist");
  EXPECT_EQ(nb.resource, "/photos");
  const S3Error ad = S3Error::access_denied("no");
  EXPECT_EQ(ad.status, 403);
  EXPECT_EQ(ad.code, "AccessDenied");
  EXPECT_EQ(ad.resource, "");
  // Neither error was given an id, so each must have received its own on construction.
  EXPECT_NE(nb.request_id, ad.request_id);
}

TEST(RequestId, FormAndArithmetic) {
  // v = rotl(t, 17) ^ n * golden ratio, 16 upper-case digits.
  EXPECT_EQ(request_id_from(0, 0), "0000000000000000");
  // 1 rotated left by 17 is 1 << 17, which is 0x20000.
  EXPECT_EQ(request_id_from(1, 0), "0000000000020000");
  // Bit 63 moves to (63 + 17) mod 64 = 16, which gives 0x10000; a plain shift would lose it and
  // give 0.
  EXPECT_EQ(request_id_from(0x8000000000000000ull, 0), "0000000000010000");  // the top bit wraps around
  EXPECT_EQ(request_id_from(0, 1), "9E3779B97F4A7C15");
  // Twice 0x9E3779B97F4A7C15 is 0x13C6EF372FE94F82A; the leading 1 is bit 64 and falls away.
  EXPECT_EQ(request_id_from(0, 2), "3C6EF372FE94F82A");  // the product keeps its low 64 bits
  EXPECT_NE(request_id_from(42, 1), request_id_from(42, 2)) << "the same clock reading still differs";

  const std::regex form("[0-9A-F]{16}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = mint_request_id();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 1000 means that no id came twice.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(ProviderErrors, SanitizeCode) {
  struct Case {
    std::string code;
    std::uint16_t status;
    std::string expect;
  };
  // A code that still has characters after filtering wins over the status: "N\xc3\xb6Such<Key>"
  // loses the two bytes of "ö" and the angle brackets and stays "NSuchKey" even with status 200.
  // When nothing is left, as with "" or "?!.-", the status picks the code, and 418 has none of its
  // own, so it gives InternalError. Long codes are cut to 64 characters.
  const std::vector<Case> cases = {
      {"Access Denied!", 403, "AccessDenied"},
      {"", 404, "NoSuchKey"},
      {"?!.-", 418, "InternalError"},
      {std::string(100, 'x'), 500, std::string(64, 'x')},
      {"N\xc3\xb6Such<Key>", 200, "NSuchKey"},
      {"", 403, "AccessDenied"},   {"", 405, "MethodNotAllowed"}, {"", 409, "BucketNotEmpty"},
      {"", 411, "MissingContentLength"}, {"", 412, "PreconditionFailed"}, {"", 413, "EntityTooLarge"},
      {"", 416, "InvalidRange"},   {"", 429, "SlowDown"},         {"", 503, "SlowDown"},
      {"", 500, "InternalError"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_code(c.code, c.status), c.expect) << c.code << " " << c.status;
}

TEST(ProviderErrors, NeutralMessage) {
  EXPECT_EQ(neutral_message("NoSuchKey"), "The specified key does not exist");
  EXPECT_EQ(neutral_message("InvalidPartOrder"), "One or more of the specified parts could not be found");
  EXPECT_EQ(neutral_message("PreconditionFailed"), "At least one of the preconditions you specified did not hold");
  // The lookup is case-sensitive: a known code in lower case gets the same general sentence as an
  // empty one.
  EXPECT_EQ(neutral_message("nosuchkey"), "The request could not be completed");
  EXPECT_EQ(neutral_message(""), "The request could not be completed");
}

TEST(ProviderErrors, AuthenticationFailures) {
  struct Case {
    AuthError error;
    std::uint16_t status;
    std::string code;
  };
  // A malformed date shares its answer with one outside the window, whereas a missing date is a
  // plain 400. Only MissingSignedHeader carries a detail, the header's name.
  const std::vector<Case> cases = {
      {{AuthErrorKind::MissingAuthorization, {}}, 400, "InvalidArgument"},
      {{AuthErrorKind::MalformedAuthorization, {}}, 400, "InvalidArgument"},
      {{AuthErrorKind::UnsupportedScheme, {}}, 400, "InvalidArgument"},
      {{AuthErrorKind::UnknownAccessKey, {}}, 403, "InvalidAccessKeyId"},
      {{AuthErrorKind::MissingSignedHeader, "x-amz-meta-a"}, 400, "InvalidArgument"},
      {{AuthErrorKind::MissingDate, {}}, 400, "InvalidArgument"},
      {{AuthErrorKind::MalformedDate, {}}, 403, "RequestTimeTooSkewed"},
      {{AuthErrorKind::OutsideWindow, {}}, 403, "RequestTimeTooSkewed"},
      {{AuthErrorKind::MissingPayloadHash, {}}, 400, "InvalidRequest"},
      {{AuthErrorKind::UnrecognisedPayloadHash, {}}, 400, "InvalidRequest"},
      {{AuthErrorKind::SignatureMismatch, {}}, 403, "SignatureDoesNotMatch"},
  };
  for (const Case& c : cases) {
    // Serves as the label of a failure and as the expected message: the error's own text must
    // reach the client unchanged.
    const std::string text = to_string(c.error);
    const S3Error e = auth_error_to_s3(c.error);
    EXPECT_EQ(e.status, c.status) << text;
    EXPECT_EQ(e.code, c.code) << text;
    EXPECT_EQ(e.message, text);
    EXPECT_EQ(e.resource, "");
    EXPECT_EQ(e.request_id.size(), 16u);
  }
  EXPECT_EQ(auth_error_to_s3({AuthErrorKind::MissingSignedHeader, "x-amz-meta-a"}).message,
            "missing signed header: x-amz-meta-a");
}

}  // namespace
}  // namespace quorv::proxy

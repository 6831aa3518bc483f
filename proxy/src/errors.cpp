/*
 * Builds the S3-style errors the proxy answers with and renders them as XML responses.
 * Constructing an S3Error mints its request id, so the body and the response header carry the same
 * one. Provider error codes are cut down to letters and digits, with a fallback chosen by status,
 * and known codes have fixed wording to go with them. Authentication failures are mapped to an S3
 * status and code. The state shared between calls is one atomic counter that feeds the request
 * ids.
 */
#include "proxy/errors.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <bit>
#include <chrono>

namespace quorv::proxy {

namespace {

std::atomic<std::uint64_t> request_counter{0};

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

S3Error::S3Error(std::uint16_t s, std::string c, std::string m)
    : status(s), code(std::move(c)), message(std::move(m)), request_id(mint_request_id()) {}

S3Error S3Error::access_denied(std::string message) { return S3Error(403, "AccessDenied", std::move(message)); }

S3Error S3Error::no_such_bucket(std::string_view bucket) {
  S3Error e(404, "NoSuchBucket", "The specified bucket does not exist");
  e.resource = fmt::format("/{}", bucket);
  return e;
}

std::string S3Error::to_xml() const {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code><Message>{}</Message>"
      "<Resource>{}</Resource><RequestId>{}</RequestId></Error>",
      xml_escape(code), xml_escape(message), xml_escape(resource), xml_escape(request_id));
}

BufferedResponse S3Error::into_response() && {
  BufferedResponse r;
  r.status = status;
  // Rendered before request_id is moved into the header below; in the other order the XML would
  // lose its id.
  r.body = to_xml();
  r.headers.emplace_back("content-type", "application/xml");
  r.headers.emplace_back("x-amz-request-id", std::move(request_id));
  return r;
}

std::string request_id_from(std::uint64_t clock_ns, std::uint64_t n) {
  // Neither the rotation nor the multiplication by an odd constant loses information modulo 2^64,
  // so ids minted within one clock reading still differ by their count. With clock_ns 1 and n 0
  // the result is 1 << 17, printed as 0000000000020000.
  const std::uint64_t v = std::rotl(clock_ns, 17) ^ (n * 0x9E3779B97F4A7C15ull);
  return fmt::format("{:016X}", v);
}

std::string mint_request_id() {
  const std::uint64_t n = request_counter.fetch_add(1, std::memory_order_seq_cst);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock before the epoch reads as 0; the product wraps to the low 64 bits by design.
  return request_id_from(ns < 0 ? 0 : static_cast<std::uint64_t>(ns), n);
}

// Unwanted characters are dropped, not refused: "No-Such.Key" becomes "NoSuchKey". Only when
// nothing is left, as with "--" or an empty code, does the status choose, so 503 then gives
// "SlowDown".
std::string sanitize_code(std::string_view provider_code, std::uint16_t status) {
  std::string out;
  for (char c : provider_code) {
    if (!is_ascii_alnum(c)) continue;
    out.push_back(c);
    // The limit counts the characters kept, not those read.
    if (out.size() == 64) break;
  }
  if (!out.empty()) return out;
  switch (status) {
    case 403: return "AccessDenied";
    case 404: return "NoSuchKey";
    case 405: return "MethodNotAllowed";
    case 409: return "BucketNotEmpty";
    case 411: return "MissingContentLength";
    case 412: return "PreconditionFailed";
    case 413: return "EntityTooLarge";
    case 416: return "InvalidRange";
    case 429:
    case 503: return "SlowDown";
    default: return "InternalError";
  }
}

// The match is exact and case-sensitive. The view returned points at a string literal, so it stays
// valid after `code` is gone.
std::string_view neutral_message(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> messages = {{
      {"SlowDown", "Please reduce your request rate"},
      {"NoSuchKey", "The specified key does not exist"},
      {"NoSuchBucket", "The specified bucket does not exist"},
      {"NoSuchUpload", "The specified multipart upload does not exist"},
      {"NotModified", "The resource has not been modified"},
      {"InvalidPart", "One or more of the specified parts could not be found"},
      {"InvalidPartOrder", "One or more of the specified parts could not be found"},
      {"AccessDenied", "Access denied"},
      {"BucketNotEmpty", "The bucket is not empty"},
      {"EntityTooLarge", "The upload exceeds the maximum allowed object size"},
      {"PreconditionFailed", "At least one of the preconditions you specified did not hold"},
  }};
  for (const auto& [c, m] : messages)
    if (c == code) return m;
  return "The request could not be completed";
}

S3Error auth_error_to_s3(AuthError e) {
  // These defaults stand for the kinds that merely break below; the payload hash kinds replace the
  // code but keep the 400.
  std::uint16_t status = 400;
  std::string_view code = "InvalidArgument";
  switch (e.kind) {
    case AuthErrorKind::MissingAuthorization:
    case AuthErrorKind::MalformedAuthorization:
    case AuthErrorKind::UnsupportedScheme:
    case AuthErrorKind::MissingSignedHeader:
    case AuthErrorKind::MissingDate: break;
    case AuthErrorKind::UnknownAccessKey:
      status = 403;
      code = "InvalidAccessKeyId";
      break;
    case AuthErrorKind::MalformedDate:
    case AuthErrorKind::OutsideWindow:
      status = 403;
      code = "RequestTimeTooSkewed";
      break;
    case AuthErrorKind::MissingPayloadHash:
    case AuthErrorKind::UnrecognisedPayloadHash: code = "InvalidRequest"; break;
    case AuthErrorKind::SignatureMismatch:
      status = 403;
      code = "SignatureDoesNotMatch";
      break;
  }
  return S3Error(status, std::string(code), to_string(e));
}

}  // namespace quorv::proxy

// The answers the proxy makes itself: an S3 error document with a status, a request id in the
// document and in a header, and every value escaped. Also the mappings that turn provider
// refusals and authentication failures into such answers without naming the provider.
#pragma once

#include "base/encoding.h"
#include "proxy/auth_error.h"
#include "proxy/header_pairs.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quorv::proxy {

// A complete answer held in memory.
struct BufferedResponse {
  std::uint16_t status = 200;
  HeaderPairs headers;  // in sending order; the length header is the HTTP layer's
  std::string body;
};

struct S3Error {
  std::uint16_t status;
  std::string code;
  std::string message;
  std::string resource;    // "/{bucket}" or "/{bucket}/{key}", empty when none
  std::string request_id;  // minted at construction

  S3Error(std::uint16_t status, std::string code, std::string message);

  static S3Error access_denied(std::string message);
  static S3Error no_such_bucket(std::string_view bucket);

  // The XML declaration, a line feed and Error with Code, Message, Resource and RequestId.
  std::string to_xml() const;
  // content-type "application/xml", x-amz-request-id, the document as body.
  BufferedResponse into_response() &&;
};

using quorv::xml_escape;

// 16 upper-case hexadecimal digits, from the wall clock and a process-wide counter.
std::string mint_request_id();
// The id for clock reading `clock_ns` (nanoseconds since the epoch) and counter value `n`.
std::string request_id_from(std::uint64_t clock_ns, std::uint64_t n);

// The provider's code reduced to at most 64 ASCII letters and digits, or a code that follows
// from the status when none is left.
std::string sanitize_code(std::string_view provider_code, std::uint16_t status);
// A message for a relayed provider error that names nothing of the provider.
std::string_view neutral_message(std::string_view code);

S3Error auth_error_to_s3(AuthError e);

}  // namespace quorv::proxy

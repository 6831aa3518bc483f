// Why verifying a tenant's signature failed. The display text becomes the message of the S3 error
// answer; the kind picks its status and code.
#pragma once

#include <cstdint>
#include <string>

namespace quorv::proxy {

enum class AuthErrorKind : std::uint8_t {
  MissingAuthorization,
  MalformedAuthorization,
  UnsupportedScheme,
  UnknownAccessKey,
  MissingSignedHeader,  // `header` names the header as written in the signed list
  MissingDate,
  MalformedDate,
  OutsideWindow,
  MissingPayloadHash,
  UnrecognisedPayloadHash,
  SignatureMismatch,
};

// The signature window on either side of the server's clock, in seconds.
inline constexpr std::uint64_t kSignatureWindowSecs = 900;

struct AuthError {
  AuthErrorKind kind;
  std::string header;  // only for MissingSignedHeader

  friend bool operator==(const AuthError&, const AuthError&) = default;
};

std::string to_string(const AuthError& e);

}  // namespace quorv::proxy

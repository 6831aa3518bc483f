/*
 * Turns an AuthError into one line of text: a fixed sentence for most kinds, and a formatted one
 * where the kind carries or needs a value, namely the missing header's name or the length of the
 * signature window.
 */
#include "proxy/auth_error.h"

#include <fmt/format.h>

namespace quorv::proxy {

std::string to_string(const AuthError& e) {
  switch (e.kind) {
    case AuthErrorKind::MissingAuthorization: return "missing Authorization header";
    case AuthErrorKind::MalformedAuthorization: return "malformed Authorization header";
    case AuthErrorKind::UnsupportedScheme: return "unsupported auth scheme (only AWS4-HMAC-SHA256)";
    case AuthErrorKind::UnknownAccessKey: return "unknown access key";
    case AuthErrorKind::MissingSignedHeader: return fmt::format("missing signed header: {}", e.header);
    case AuthErrorKind::MissingDate: return "missing x-amz-date";
    case AuthErrorKind::MalformedDate: return "malformed x-amz-date";
    // The limit is printed from the constant itself, so the text follows when the window changes.
    case AuthErrorKind::OutsideWindow:
      return fmt::format("request date is outside the {}s signature window", kSignatureWindowSecs);
    case AuthErrorKind::MissingPayloadHash:
      return "x-amz-content-sha256 is required (a streaming proxy cannot hash the body for you)";
    case AuthErrorKind::UnrecognisedPayloadHash: return "unrecognised x-amz-content-sha256 value";
    case AuthErrorKind::SignatureMismatch: return "signature mismatch";
  }
  // Reached only when kind holds a value that no case above names.
  return "unknown authentication failure";
}

}  // namespace quorv::proxy

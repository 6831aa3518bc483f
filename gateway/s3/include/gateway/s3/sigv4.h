// AWS Signature Version 4 verification: header-signed and presigned requests.
#pragma once

#include "gateway/http/request.h"

#include "base/crypto.h"
#include "base/sigv4.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorv::gw {

struct AuthError {
  enum class Kind {
    MissingAuthorization,
    MalformedAuthorization,
    UnsupportedAlgorithm,
    UnknownAccessKey,
    MissingSignedHeader,
    MissingDate,
    MalformedChunked,
    PayloadHashMismatch,
    SignatureMismatch,
    UnsupportedStreaming,
  };
  Kind kind;
  std::string header;  // MissingSignedHeader: the name as listed

  std::string to_string() const;
  bool operator==(const AuthError&) const = default;
};

// The first usable value of a header: name matched without regard to case; none when absent or
// when the value holds a byte other than tab or 0x20-0x7E.
using HeaderLookup = std::function<std::optional<std::string_view>(std::string_view name)>;

// A lookup over a plain header list with the contract above (the list must outlive it).
HeaderLookup lookup_in(const HeaderList& headers);

// A borrowed view of one request.
struct SignedRequest {
  std::string_view method;
  std::string_view path;   // as received; "/" when empty
  std::string_view query;  // raw, empty when none
  HeaderLookup header;
  std::string_view body;
  // A declared payload digest is taken as signed without hashing `body`; the caller checks the
  // body against it as it streams, before anything it stored is recorded.
  bool payload_checked_later = false;
};

struct ParsedAuthz {
  std::string access_key;
  std::string date;
  std::string region;
  std::string service;
  std::vector<std::string> signed_headers;
  std::string signature;
};

// The signing material of a verified header-signed request; aws-chunked decoding continues its chain.
struct Authenticated {
  std::string access_key;
  std::string seed_signature;
  std::string amz_date;
  std::string scope;
  Sha256Digest signing_key{};
};

namespace sigv4 {

using SecretLookup = std::function<std::optional<std::string>(std::string_view access_key)>;

std::expected<Authenticated, AuthError> verify(const SignedRequest& req, std::string_view access_key,
                                               std::string_view secret);
// Returns the verified access key. `now` is Unix seconds.
std::expected<std::string, AuthError> verify_presigned(const SignedRequest& req, std::uint64_t now,
                                                       const SecretLookup& secret);

std::expected<ParsedAuthz, AuthError> parse_authz(std::string_view value);
std::optional<std::string> access_key_of(std::string_view authorization);
bool is_presigned(std::string_view query);
std::optional<std::string> presigned_access_key(std::string_view query);

std::string canonicalize_query(std::string_view query);
// "YYYYMMDDTHHMMSSZ" to Unix seconds, each field an optional sign and digits; a field out of its
// range carries over into the next larger one. Nothing before the epoch.
std::optional<std::uint64_t> parse_amz_date(std::string_view text);

using quorv::sigv4::hmac;
using quorv::sigv4::hmac_hex;
using quorv::sigv4::sha256_hex;
using quorv::sigv4::signing_key;
using quorv::sigv4::string_to_sign;

}  // namespace sigv4
}  // namespace quorv::gw

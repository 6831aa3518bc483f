// The proxy's own Signature Version 4: verifying a tenant's header-signed or presigned request,
// and signing the outbound request for the provider.
//
// It differs from textbook SigV4 on purpose, and clients see each difference: the path and the
// query are canonicalised exactly as sent (nothing decoded or re-encoded), header values keep
// their inner runs of spaces, signed header names are used as listed (not lowercased), dates are
// read leniently (31 February is 3 March), and presigned URLs have no seven-day limit. Only the
// primitives (SHA-256, HMAC, hex, constant-time compare) and the signing core of base/sigv4.h
// (scope, signing key, string to sign) are shared with the gateway's verifier.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/sigv4.h"
#include "proxy/auth_error.h"
#include "proxy/header_pairs.h"

namespace quorv::proxy {

// The first value of a header, its name matched without regard to case; nothing when absent or
// when that value holds a byte other than tab and visible ASCII.
using HeaderLookup = std::function<std::optional<std::string_view>(std::string_view name)>;
// A lookup with that contract over a header list, which must outlive it.
HeaderLookup lookup_in(const HeaderPairs& headers);

// An access key's secret, or nothing for a key it does not know.
using SecretLookup = std::function<std::optional<std::string>(std::string_view access_key)>;

// A borrowed view of an incoming request.
struct InboundRequest {
  std::string_view method;
  std::string_view path;   // as received, still percent-encoded, without the query
  std::string_view query;  // raw, without "?"; empty when none
  HeaderLookup header;
};

struct ParsedAuthz {
  std::string access_key;
  std::string date;
  std::string region;
  std::string service;
  std::vector<std::string> signed_headers;  // as written, in order
  std::string signature;

  friend bool operator==(const ParsedAuthz&, const ParsedAuthz&) = default;
};

// The declared kind of payload, from x-amz-content-sha256.
struct PayloadHash {
  enum class Kind : std::uint8_t { Unsigned, StreamingSigned, StreamingUnsignedTrailer, Sha256 };
  Kind kind = Kind::Unsigned;
  std::string sha256;  // Sha256 only: 64 lowercase hex digits

  // Literals compared exactly, case included; a digest of either case. Nothing for anything else.
  static std::optional<PayloadHash> parse(std::string_view value);
  friend bool operator==(const PayloadHash&, const PayloadHash&) = default;
};

// A verified request: who signed it, what payload it declared, and the material that continues
// its signature chain into aws-chunked frames.
struct Authenticated {
  std::string access_key;
  std::string seed_signature;  // the request's signature as the client sent it
  std::string amz_date;        // the timestamp text as received
  std::string scope;           // "{date}/{region}/{service}/aws4_request" of the credential
  PayloadHash payload_hash;    // always Unsigned for a presigned request
  Sha256Digest signing_key{};
};

// What sign_outbound signs; every member is sent exactly as given.
struct OutboundRequest {
  std::span<const std::pair<std::string, std::string>> headers;  // forwarded headers, all signed
  std::string_view method;
  std::string_view host;
  std::string_view path;
  std::string_view query;  // raw, without "?"
  std::string_view payload_hash;
  std::string_view region;
  std::string_view service;
};

namespace sigv4 {

// Both verifiers return the first failing step's error; `now` is Unix seconds.
std::expected<Authenticated, AuthError> verify_inbound(const InboundRequest& req, std::uint64_t now,
                                                       const SecretLookup& secret_for);
std::expected<Authenticated, AuthError> verify_presigned(const InboundRequest& req, std::uint64_t now,
                                                         const SecretLookup& secret_for);

// Wall-clock Unix seconds; 0 before the epoch.
std::uint64_t now_unix();

// Lookups for finding the key and the signed headers before verifying; they never fail.
std::optional<std::string> access_key_of(std::string_view authorization);
std::optional<std::string> presigned_access_key(std::string_view query);
std::vector<std::string> signed_header_names(std::string_view authorization);
std::vector<std::string> presigned_signed_headers(std::string_view query);
// The query without X-Amz-Algorithm, -Credential, -Date, -Expires, -SignedHeaders, -Signature and
// -Security-Token (names compared as they stand), empty pieces dropped.
std::string strip_presign_params(std::string_view query);

// Every header the outbound request must carry: the given ones lowercased and trimmed (host,
// x-amz-date and x-amz-content-sha256 replaced), sorted stably by name, then "authorization".
// Repeated names and inner runs of spaces are signed as they stand.
HeaderPairs sign_outbound(const OutboundRequest& req, std::string_view access_key, std::string_view secret,
                          std::uint64_t now);

// Building blocks.
std::expected<ParsedAuthz, AuthError> parse_authz(std::string_view value);
// "YYYYMMDDTHHMMSSZ" to Unix seconds; fields range-checked, not against the month's length.
std::optional<std::uint64_t> parse_amz_date(std::string_view text);
// Pairs sorted by name, then value, in byte order, raw as sent; a bare name gets "=".
std::string canonicalize_query(std::string_view query);
// "%XX" decoded, "+" kept; invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text);
using quorv::sigv4::hmac;
using quorv::sigv4::hmac_hex;
using quorv::sigv4::sha256_hex;
using quorv::sigv4::signing_key;
using quorv::sigv4::string_to_sign;

}  // namespace sigv4
}  // namespace quorv::proxy

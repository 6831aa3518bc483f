/*
 * Builds the strings and keys of AWS Signature Version 4 and checks the signatures of a body sent
 * in chunks. The scope goes into the string to sign, and the derived key signs that string through
 * hmac_hex. For chunks, ChunkChain starts from a seed signature and ties each chunk to the one
 * before, so they must be verified in the order sent.
 */
#include "base/sigv4.h"

#include <utility>

namespace quorv::sigv4 {
namespace {

constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace

std::string credential_scope(std::string_view date, std::string_view region, std::string_view service) {
  std::string s;
  // Two slashes and the 13 characters of the suffix make 15, within the 16 reserved.
  s.reserve(date.size() + region.size() + service.size() + 16);
  s.append(date).append("/").append(region).append("/").append(service).append("/aws4_request");
  return s;
}

// Each digest is the key of the next HMAC. No request data enters, so one key serves all requests
// with the same secret, date, region and service.
Sha256Digest signing_key(std::string_view secret, std::string_view date, std::string_view region,
                         std::string_view service) {
  std::string k_secret = "AWS4";
  k_secret.append(secret);
  const Sha256Digest k_date = hmac_sha256(std::string_view(k_secret), date);
  const Sha256Digest k_region = hmac_sha256(k_date, region);
  const Sha256Digest k_service = hmac_sha256(k_region, service);
  return hmac_sha256(k_service, "aws4_request");
}

std::string string_to_sign(std::string_view canonical_request, std::string_view amz_date, std::string_view scope) {
  std::string s;
  // 67 is three newlines plus the 64 hex digits of the digest.
  s.reserve(kAlgorithm.size() + amz_date.size() + scope.size() + 67);
  s.append(kAlgorithm).push_back('\n');
  s.append(amz_date).push_back('\n');
  s.append(scope).push_back('\n');
  s.append(sha256_hex(canonical_request));
  return s;
}

ChunkChain::ChunkChain(const Sha256Digest& signing_key, std::string_view amz_date, std::string_view scope,
                       std::string seed_signature)
    : signing_key_(signing_key), previous_(std::move(seed_signature)) {
  constexpr std::string_view kChunkAlgorithm = "AWS4-HMAC-SHA256-PAYLOAD";
  to_sign_.reserve(kChunkAlgorithm.size() + amz_date.size() + scope.size() + 3 * 64 + 8);
  to_sign_.append(kChunkAlgorithm).push_back('\n');
  to_sign_.append(amz_date).push_back('\n');
  to_sign_.append(scope).push_back('\n');
  // Everything up to here is the same for each chunk; verify_next cuts back to this length and
  // appends the rest.
  head_len_ = to_sign_.size();
}

// The caller hashes the chunk and passes the digest as lowercase hex. The chain advances only on a
// match: after a failure, previous_ is still the last accepted signature.
bool ChunkChain::verify_next(std::string_view signature, std::string_view data_sha256_hex) {
  to_sign_.resize(head_len_);
  to_sign_.append(previous_).push_back('\n');
  to_sign_.append(kEmptySha256).push_back('\n');
  to_sign_.append(data_sha256_hex);
  std::string expected = hmac_hex(signing_key_, to_sign_);
  if (!constant_time_equal(expected, signature)) return false;
  previous_ = std::move(expected);
  return true;
}

// Most requests have no body: their digest is known without hashing.
std::string sha256_hex(std::string_view data) {
  if (data.empty()) return std::string(kEmptySha256);
  return hex_lower(sha256(data));
}

Sha256Digest hmac(std::span<const std::uint8_t> key, std::string_view data) { return hmac_sha256(key, data); }

std::string hmac_hex(std::span<const std::uint8_t> key, std::string_view data) { return hex_lower(hmac(key, data)); }

}  // namespace quorv::sigv4

// The parts of Signature Version 4 that every signer and verifier computes alike: the credential
// scope, the signing key and the string to sign. The canonical request is not here: the
// gateway's and the proxy's verifiers build theirs differently on purpose.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.h"

namespace quorv::sigv4 {

inline constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// "{date}/{region}/{service}/aws4_request".
std::string credential_scope(std::string_view date, std::string_view region, std::string_view service);

// The key of one scope, derived from the secret through the date, region and service.
Sha256Digest signing_key(std::string_view secret, std::string_view date, std::string_view region,
                         std::string_view service);

// The algorithm, the request's timestamp text, the scope and the hex digest of the canonical
// request, one per line.
std::string string_to_sign(std::string_view canonical_request, std::string_view amz_date, std::string_view scope);

// The chain of chunk signatures of a signed streaming body, seeded by the request's own
// signature: each chunk's signature covers the one before it and the chunk's data.
class ChunkChain {
 public:
  ChunkChain(const Sha256Digest& signing_key, std::string_view amz_date, std::string_view scope,
             std::string seed_signature);

  // Whether `signature` signs the next chunk, whose data hashes to `data_sha256_hex`; the chain
  // moves on only then. Compared in constant time: a timing difference would let a client find a
  // valid chunk signature byte by byte.
  bool verify_next(std::string_view signature, std::string_view data_sha256_hex);

 private:
  Sha256Digest signing_key_;
  // Rebuilt in place for each chunk: the fixed head, then the chain link and the data's hash.
  std::string to_sign_;
  std::size_t head_len_ = 0;
  std::string previous_;  // the chain's last signature
};

// Lower-case hex of SHA-256 and of HMAC-SHA-256, the forms signatures and payload hashes take.
std::string sha256_hex(std::string_view data);
Sha256Digest hmac(std::span<const std::uint8_t> key, std::string_view data);
std::string hmac_hex(std::span<const std::uint8_t> key, std::string_view data);

}  // namespace quorv::sigv4

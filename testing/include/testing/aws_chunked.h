// aws-chunked upload bodies: every chunk a size line and data, ending with a zero-size chunk;
// either each chunk signed in a chain from the request's signature, or unsigned with a CRC-32C
// trailer. Bodies are framed as they are pulled, one chunk in memory at a time.
#pragma once

#include "base/crypto.h"
#include "testing/body.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorv::testing {

inline constexpr std::string_view kTrailerChecksumName = "x-amz-checksum-crc32c";

// The start of a chunk-signature chain: the request's own signature and its signing material.
struct ChunkSeed {
  std::string seed_signature;
  std::string amz_date;
  std::string scope;
  Sha256Digest signing_key{};
};

// Signs successive chunks; each signature chains from the one before.
class ChunkSigner {
 public:
  explicit ChunkSigner(ChunkSeed seed);
  // The signature of the next chunk (the final, empty chunk included).
  std::string next(std::string_view data);

 private:
  ChunkSeed seed_;
  std::string previous_;
  std::string to_sign_;
  std::size_t head_len_ = 0;
};

// Encoded lengths (the Content-Length) of `decoded` bytes cut into chunks of `chunk_size`.
std::uint64_t signed_chunked_length(std::uint64_t decoded, std::size_t chunk_size);
std::uint64_t trailer_chunked_length(std::uint64_t decoded, std::size_t chunk_size);

// Frames the bytes of `data` as they are pulled. `chunk_size` must be positive.
BodySource signed_chunked_source(BodySource data, ChunkSeed seed, std::size_t chunk_size);
BodySource trailer_chunked_source(BodySource data, std::size_t chunk_size);

// Whole bodies at once.
std::string read_all(const BodySource& source);

}  // namespace quorv::testing

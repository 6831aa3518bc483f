// Signature V4 as the provider checks it, against one access key and region: header-signed
// requests (a payload digest, UNSIGNED-PAYLOAD, aws-chunked with signed chunks or an unsigned
// trailer) and presigned URLs; and the request body read as its signature declared it.
#pragma once

#include "s3_provider/common.h"
#include "s3_provider/http.h"

#include "testing/aws_chunked.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::testing::provider {

// The one identity the provider knows.
struct Account {
  std::string access_key;
  std::string secret;
  std::string region;
  std::chrono::seconds max_skew{900};
};

// How the body travels, as x-amz-content-sha256 declares it.
enum class BodyMode { Sha256, Unsigned, StreamingSigned, StreamingTrailer };

struct Verified {
  BodyMode mode = BodyMode::Unsigned;
  std::string sha256_hex;         // Sha256: what the body must hash to, lower case
  std::optional<ChunkSeed> seed;  // StreamingSigned: where the chunk signatures chain from

  // aws-chunked: the body is framed, the data is what the frames carry.
  bool framed() const { return mode == BodyMode::StreamingSigned || mode == BodyMode::StreamingTrailer; }
};

// Checks the signature of a request at Unix time `now`. `path` is the target's path as received.
std::expected<Verified, Failure> verify(const ProviderRequest& rec, std::string_view path,
                                        const std::vector<QueryPair>& query, const Account& account,
                                        std::uint64_t now);

// The body mode of a request whose signature goes unchecked: its chunk signatures too.
Verified unchecked(const ProviderRequest& rec);

// Reads the body through its mode and hands the data to `out`: a digest checked at the end,
// aws-chunked frames undone (their signatures checked) and their decoded length compared with
// x-amz-decoded-content-length.
std::optional<Failure> read_payload(Exchange& ex, const Verified& v, const BodySink& out);

// A request document (an XML body) of at most 4 MiB.
std::expected<std::string, Failure> read_document(Exchange& ex, const Verified& v);

// The length of the data a body of `length` bytes carries.
std::uint64_t decoded_length(const ProviderRequest& rec, const Verified& v, std::uint64_t length);

}  // namespace quorv::testing::provider

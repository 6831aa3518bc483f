// A write's request body stored as object data: plain bodies stream into stripes, aws-chunked
// bodies are decoded into them as they arrive.
#pragma once

#include "blob/stripe_writer.h"
#include "gateway/s3/sigv4.h"
#include "gateway/http/request.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace quorv::gw {

// How a request body is to be turned into object data.
struct BodyDecoding {
  // Set for an aws-chunked body: the signing material and the x-amz-content-sha256 and
  // x-amz-trailer values.
  std::optional<Authenticated> chunked_auth;
  std::string content_sha256;
  std::string trailer;
};

// Reads the whole request body (at most `limit` bytes as sent) into stripes, an aws-chunked body
// decoded on the way; memory stays within a few stripes whatever the body's size. Stripes are
// stored before the body is known to be sound (a chunk signature or trailing checksum that fails
// later): on any failure nothing stays registered, so maintenance reclaims what was stored.
// `raw_sha256` receives the SHA-256 of the body as sent when given (plain bodies only), for a
// payload hash checked after the fact. `client` (Request::client): whose share of `budget` the
// stripes' room counts against.
Task<std::expected<StripedData, StripeWriteError>> store_body(std::shared_ptr<const Blobs> blobs,
                                                              InflightBlobs& inflight, BodyReader& body,
                                                              const BodyDecoding& decoding,
                                                              std::uint64_t limit,
                                                              std::string* raw_sha256 = nullptr,
                                                              std::size_t stripe_size = kStripeSize,
                                                              std::shared_ptr<MemoryBudget> budget = nullptr,
                                                              std::string client = {});

}  // namespace quorv::gw

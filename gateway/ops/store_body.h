// A write's request body stored as object data: plain bodies stream into stripes, aws-chunked
// bodies are decoded and their chunk signatures checked first.
#pragma once

#include "blob/stripe_writer.h"
#include "gateway/frame/sigv4.h"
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

// Reads the whole request body (at most `limit` bytes as sent) through a writer: a plain body
// streams into the stripes; an aws-chunked body is decoded (its signatures checked) before any
// stripe is stored. `raw_sha256` receives the SHA-256 of the body as sent when given (plain
// bodies only), for a payload hash checked after the fact. On failure nothing stays registered.
Task<std::expected<StripedData, StripeWriteError>> store_body(std::shared_ptr<const Blobs> blobs,
                                                              InflightBlobs& inflight, BodyReader& body,
                                                              const BodyDecoding& decoding,
                                                              std::uint64_t limit,
                                                              std::string* raw_sha256 = nullptr,
                                                              std::size_t stripe_size = kStripeSize);

}  // namespace quorv::gw

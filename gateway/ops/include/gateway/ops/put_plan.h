// The pure steps of storing an object: the payload and content-type rules and the bucket quota
// check. The handler does the I/O between them.
#pragma once

#include "gateway/blob/stripes.h"
#include "gateway/http/response.h"

#include "base/crypto.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::gw {

// How the body of PutObject and UploadPart is to be read.
enum class PayloadKind {
  Plain,      // the body as received
  Streaming,  // an aws-chunked body to decode
};

// From the first "x-amz-content-sha256" value, if any. An unreadable value (bytes outside tab and
// visible ASCII) counts as absent. Only the exact upper-case "STREAMING-" prefix streams.
PayloadKind payload_kind(std::optional<std::string_view> content_sha256);

// 400 for a streaming body on a request without Signature V4 header material.
Response streaming_needs_signature();

// The content type to store: the header as text, "application/octet-stream" when absent or
// unreadable; a present empty value stays empty.
std::string put_content_type(std::optional<std::string_view> content_type);

// usage + data length above the quota; reaching it exactly is allowed. Any overflow on the way
// (usage, length or sum outside the signed 64-bit range) counts as exceeded.
bool quota_exceeded(std::optional<std::int64_t> usage, std::uint64_t data_len, std::int64_t quota);

// 413 QuotaExceeded.
Response quota_exceeded_response();

}  // namespace quorv::gw

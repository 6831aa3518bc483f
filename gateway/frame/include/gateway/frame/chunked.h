// aws-chunked request bodies: framing removed, chunk signatures and trailing checksums verified.
#pragma once

#include "gateway/frame/sigv4.h"

#include <expected>
#include <string>
#include <string_view>

namespace quorv::gw::chunked {

// `content_sha256` is the x-amz-content-sha256 value; the signed variants
// ("STREAMING-AWS4-HMAC-SHA256-PAYLOAD...") verify every chunk's signature in a chain seeded by
// the request's signature. Other streaming variants read the same framing without signatures;
// for them a checksum named in `trailer` (the x-amz-trailer value) must follow the last chunk
// and match the decoded data. Errors: MalformedChunked or SignatureMismatch.
std::expected<std::string, AuthError> decode(std::string_view body, const Authenticated& auth,
                                             std::string_view content_sha256, std::string_view trailer = {});

}  // namespace quorv::gw::chunked

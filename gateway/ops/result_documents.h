// The XML answers of the copy and multipart operations (names, keys and ids escaped with
// xml_escape).
#pragma once

#include "gateway/http/response.h"

#include <cstdint>
#include <string_view>

namespace quorv::gw {

// CopyObject: the destination row's creation time and the (source's) ETag.
Response copy_object_result(std::int64_t created_at_ns, std::string_view etag);

// UploadPartCopy: the time of the answer and the new part's ETag.
Response copy_part_result(std::int64_t now_ns, std::string_view etag);

Response initiate_upload_result(std::string_view bucket, std::string_view key, std::string_view upload_id);

// The location is "/bucket/key". The multipart ETag is our own hex-dash-count text and goes in
// unescaped.
Response complete_upload_result(std::string_view bucket, std::string_view key, std::string_view multipart_etag);

}  // namespace quorv::gw

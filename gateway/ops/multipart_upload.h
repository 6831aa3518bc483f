// Checks shared by the requests that address a multipart upload in progress: the part number and
// the upload row against the request's bucket and key; the id of a new upload. (Its content type
// follows the PUT rule, put_content_type.)
#pragma once

#include "gateway/s3/target.h"
#include "gateway/http/response.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorv::gw {

inline constexpr std::int64_t kMaxPartNumber = 10000;

// The decoded "partNumber" query value; none when absent, unparsable or outside 1..10000.
std::optional<std::int64_t> parse_part_number(std::optional<std::string_view> value);

// 400 InvalidArgument "partNumber must be 1..=10000".
Response bad_part_number();

// The fields of an upload row that the checks read.
struct UploadOwner {
  std::string_view bucket;
  std::string_view key;
};

// The outcome of reading the upload row: the row (none when there is no such upload) or the
// read error's display text.
using UploadLookup = std::expected<std::optional<UploadOwner>, std::string>;

enum class UploadUse {
  Part,      // UploadPart, UploadPartCopy: the upload must exist
  Complete,  // the upload must exist
  Abort,     // an unknown id goes on (its stray part rows are still removed)
};

// The answer that ends the request, or none to go on. An upload of another bucket or key is
// answered as an unknown one (404 NoSuchUpload); for Abort this keeps a caller from aborting an
// upload that is not addressed by its request. A failed read logs ERROR "get_upload failed" and
// answers 500 InternalError "upload lookup failed".
std::optional<Response> upload_refusal(const UploadLookup& lookup, const BucketKey& target, UploadUse use);

// The operation texts that write_fault puts before the error.
inline constexpr std::string_view kStorePartData = "failed to store part data";
inline constexpr std::string_view kRecordPart = "failed to record part";
inline constexpr std::string_view kCreateUpload = "failed to create multipart upload";
inline constexpr std::string_view kAbortUpload = "failed to abort multipart upload";

// A fresh random upload id: a version-4 UUID, lower case, hyphenated.
std::string new_upload_id();

}  // namespace quorv::gw

// DeleteObject's answers. The removal order is the handler's contract: remove the index row first
// (the commit point: once it is gone the object is gone), then delete the manifest's blobs one by
// one, ignoring failures; blobs that are missed are referenced by no row and maintenance reclaims
// them. Deleting the blobs first would leave a visible object without data when the row removal
// then fails. The same order holds for each key of a batch delete.
#pragma once

#include "gateway/s3/target.h"
#include "gateway/http/response.h"

#include <string_view>

namespace quorv::gw {

// The object row could not be read: nothing was deleted and the caller must not be told it was.
// Logs ERROR "object lookup failed" with `error`, `bucket` and `key`; 500 InternalError.
Response object_lookup_failed(std::string_view error, const BucketKey& target);

// The operation text that write_fault puts before the error when the row removal fails.
inline constexpr std::string_view kDeleteObject = "failed to delete object";

// 204 with no body and no headers: the object is gone or never existed, or an upload was aborted.
Response no_content();

}  // namespace quorv::gw

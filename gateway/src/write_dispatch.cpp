/*
 * Sorts POST and DELETE requests by which query parameters are present. For a POST the tests run
 * in order, so uploads wins over delete, and delete over uploadId.
 */
#include "gateway/write_dispatch.h"

#include "gateway/s3_error.h"

namespace quorv::gw {

PostOperation classify_post(const QueryMap& query) {
  if (query.contains("uploads")) return PostOperation::CreateUpload;
  if (query.contains("delete")) return PostOperation::DeleteObjects;
  if (query.contains("uploadId")) return PostOperation::CompleteUpload;
  return PostOperation::Unsupported;
}

Response unsupported_post() { return s3_error(400, "InvalidRequest", "unsupported POST"); }

DeleteOperation classify_delete(const QueryMap& query) {
  return query.contains("uploadId") ? DeleteOperation::AbortUpload : DeleteOperation::DeleteObject;
}

}  // namespace quorv::gw

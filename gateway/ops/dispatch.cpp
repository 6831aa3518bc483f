#include "gateway/ops/dispatch.h"

#include "s3/errors.h"

namespace quorv::gw {

GetOperation get_operation(const std::optional<BucketKey>& target, const QueryMap& query) {
  if (!target) return GetOperation::ListBuckets;
  if (target->key.empty()) {
    return query.contains("uploads") ? GetOperation::ListMultipartUploads : GetOperation::ListObjects;
  }
  return query.contains("uploadId") ? GetOperation::ListParts : GetOperation::GetObject;
}

HeadOperation head_operation(const std::optional<BucketKey>& target) {
  return target && target->key.empty() ? HeadOperation::HeadBucket : HeadOperation::HeadObject;
}

PutOperation put_operation(const QueryMap& query, bool has_copy_source) {
  if (query.contains("uploadId") && query.contains("partNumber")) {
    return has_copy_source ? PutOperation::UploadPartCopy : PutOperation::UploadPart;
  }
  return has_copy_source ? PutOperation::CopyObject : PutOperation::PutObject;
}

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

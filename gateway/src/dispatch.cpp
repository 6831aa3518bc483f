/*
 * Picks the operation for a GET, HEAD or PUT from the parsed target and the presence of query
 * parameters; their values are not looked at.
 */
#include "gateway/dispatch.h"

namespace quorv::gw {

GetOperation get_operation(const std::optional<BucketKey>& target, const QueryMap& query) {
  if (!target) return GetOperation::ListBuckets;
  // An empty key means the request names only a bucket.
  if (target->key.empty()) {
    return query.contains("uploads") ? GetOperation::ListMultipartUploads : GetOperation::ListObjects;
  }
  return query.contains("uploadId") ? GetOperation::ListParts : GetOperation::GetObject;
}

HeadOperation head_operation(const std::optional<BucketKey>& target) {
  return target && target->key.empty() ? HeadOperation::HeadBucket : HeadOperation::HeadObject;
}

PutOperation put_operation(const QueryMap& query, bool has_copy_source) {
  // Both parameters are needed; with just one of them the request is a plain put or copy.
  if (query.contains("uploadId") && query.contains("partNumber")) {
    return has_copy_source ? PutOperation::UploadPartCopy : PutOperation::UploadPart;
  }
  return has_copy_source ? PutOperation::CopyObject : PutOperation::PutObject;
}

}  // namespace quorv::gw

/*
 * Turns the router's view of a request into an operation, one pure function per HTTP method. They
 * test which query names are present and whether a key was given, never a query's value, so a
 * present but empty uploadId still steers.
 */
#include "gateway/ops/dispatch.h"

#include "s3/errors.h"

namespace quorv::gw {

GetOperation get_operation(const RequestView& view) {
  if (!view.target) return GetOperation::ListBuckets;
  // The level is settled first: on a bucket alone uploadId is not looked at, and on an object
  // uploads is not.
  if (view.target->key.empty()) {
    return view.query.contains("uploads") ? GetOperation::ListMultipartUploads : GetOperation::ListObjects;
  }
  return view.query.contains("uploadId") ? GetOperation::ListParts : GetOperation::GetObject;
}

HeadOperation head_operation(const RequestView& view) {
  return view.target && view.target->key.empty() ? HeadOperation::HeadBucket : HeadOperation::HeadObject;
}

PutOperation put_operation(const RequestView& view, bool has_copy_source) {
  // With only one of the two names the request is a whole-object write.
  if (view.query.contains("uploadId") && view.query.contains("partNumber")) {
    return has_copy_source ? PutOperation::UploadPartCopy : PutOperation::UploadPart;
  }
  return has_copy_source ? PutOperation::CopyObject : PutOperation::PutObject;
}

PostOperation classify_post(const RequestView& view) {
  if (view.query.contains("uploads")) return PostOperation::CreateUpload;
  if (view.query.contains("delete")) return PostOperation::DeleteObjects;
  if (view.query.contains("uploadId")) return PostOperation::CompleteUpload;
  return PostOperation::Unsupported;
}

Response unsupported_post() { return s3_error(400, "InvalidRequest", "unsupported POST"); }

DeleteOperation classify_delete(const RequestView& view) {
  return view.query.contains("uploadId") ? DeleteOperation::AbortUpload : DeleteOperation::DeleteObject;
}

}  // namespace quorv::gw

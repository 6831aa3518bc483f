// Which S3 operation a request names, from its method and the router's view of it alone: bucket,
// key and query names.
#pragma once

#include "gateway/s3/target.h"
#include "gateway/http/response.h"

namespace quorv::gw {

enum class GetOperation { ListBuckets, ListMultipartUploads, ListObjects, ListParts, GetObject };

// Only "uploads" (bucket level) and "uploadId" (object level) steer; every other sub-resource
// falls through to the listing or the read.
GetOperation get_operation(const RequestView& view);

enum class HeadOperation { HeadBucket, HeadObject };

// A bucket with an empty key is HEAD Bucket; everything else, an unresolvable target included
// (its read answers 400), is HEAD Object.
HeadOperation head_operation(const RequestView& view);

enum class PutOperation { PutObject, CopyObject, UploadPart, UploadPartCopy };

// A part upload needs both "uploadId" and "partNumber"; "x-amz-copy-source" (any value) makes it
// a copy.
PutOperation put_operation(const RequestView& view, bool has_copy_source);

enum class PostOperation {
  CreateUpload,    // "uploads"
  DeleteObjects,   // "delete"
  CompleteUpload,  // "uploadId"; its value is the upload id
  Unsupported,     // answered with unsupported_post() before any authentication
};

// Names are tested exactly and in this order; values are not read.
PostOperation classify_post(const RequestView& view);

// 400 InvalidRequest "unsupported POST".
Response unsupported_post();

enum class DeleteOperation {
  AbortUpload,   // "uploadId"; its value is the upload id
  DeleteObject,
};

DeleteOperation classify_delete(const RequestView& view);

}  // namespace quorv::gw

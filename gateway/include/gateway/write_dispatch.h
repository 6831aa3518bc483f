// Which operation a POST or a DELETE request is, from its decoded query names alone.
#pragma once

#include "gateway/dispatch.h"
#include "gateway/response.h"

namespace quorv::gw {

enum class PostOperation {
  CreateUpload,    // "uploads"
  DeleteObjects,   // "delete"
  CompleteUpload,  // "uploadId"; its value is the upload id
  Unsupported,     // answered with unsupported_post() before any authentication
};

// Names are tested exactly and in this order; values are not read.
PostOperation classify_post(const QueryMap& query);

// 400 InvalidRequest "unsupported POST".
Response unsupported_post();

enum class DeleteOperation {
  AbortUpload,   // "uploadId"; its value is the upload id
  DeleteObject,
};

DeleteOperation classify_delete(const QueryMap& query);

}  // namespace quorv::gw

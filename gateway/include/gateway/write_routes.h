// The POST and DELETE entry points, and the copy and part branches of PUT.
#pragma once

#include "gateway/app_state.h"
#include "gateway/http.h"

#include <memory>

namespace quorv::gw {

// Create, complete (by "uploadId") or batch delete; anything else is refused before any
// authentication.
Task<Response> post_object(std::shared_ptr<const AppState> state, Request& req);

// Abort with "uploadId" in the query, else DeleteObject.
Task<Response> delete_entry(std::shared_ptr<const AppState> state, Request& req);

// CopyObject, UploadPart and UploadPartCopy; a plain PutObject goes to `put_object`.
Task<Response> put_entry(std::shared_ptr<const AppState> state, Request& req, const Handler& put_object);

}  // namespace quorv::gw

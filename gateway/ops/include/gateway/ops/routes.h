// The route table: which operation each S3 method and request runs.
#pragma once

#include "gateway/route/app_state.h"
#include "gateway/route/router.h"
#include "gateway/http/request.h"

#include <memory>

namespace quorv::gw {

// Create, complete (by "uploadId") or batch delete; anything else is refused before any
// authentication.
Task<Response> post_object(std::shared_ptr<const AppState> state, Request& req);

// Abort with "uploadId" in the query, else DeleteObject.
Task<Response> delete_entry(std::shared_ptr<const AppState> state, Request& req);

// CopyObject, UploadPart and UploadPartCopy; a plain PutObject goes to `put_object`.
Task<Response> put_entry(std::shared_ptr<const AppState> state, Request& req, const Handler& put_object);

namespace handlers {

// The five entry points, one per method, each dispatching to the S3 operations.
EntryPoints entry_points(std::shared_ptr<const AppState> state);

// The S3 listener's service over the state.
Handler router(std::shared_ptr<const AppState> state);

}  // namespace handlers
}  // namespace quorv::gw

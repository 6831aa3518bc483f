// The route table: which operation each S3 method and request runs, read off the router's view.
#pragma once

#include "gateway/route/app_state.h"
#include "gateway/route/router.h"
#include "gateway/http/request.h"

#include <memory>

namespace quorv::gw {

// The object read, HEAD Bucket or one of the listings.
Task<Response> get_entry(std::shared_ptr<const AppState> state, Request& req, const RequestView& view);

// HEAD Bucket for a bucket alone, else the object read without its body.
Task<Response> head_entry(std::shared_ptr<const AppState> state, Request& req, const RequestView& view);

// PutObject, CopyObject, UploadPart or UploadPartCopy.
Task<Response> put_entry(std::shared_ptr<const AppState> state, Request& req, const RequestView& view);

// Create, complete (by "uploadId") or batch delete; anything else is refused before any
// authentication.
Task<Response> post_entry(std::shared_ptr<const AppState> state, Request& req, const RequestView& view);

// Abort with "uploadId" in the query, else DeleteObject.
Task<Response> delete_entry(std::shared_ptr<const AppState> state, Request& req, const RequestView& view);

// The five entry points, one per method, each dispatching to the S3 operations.
EntryPoints entry_points(std::shared_ptr<const AppState> state);

// The S3 listener's service over the state.
Handler s3_router(std::shared_ptr<const AppState> state);

}  // namespace quorv::gw

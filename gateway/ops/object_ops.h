// The S3 operations behind the GET, HEAD and PUT entry points: object reads and writes, HEAD
// Bucket and the listings. Every outcome is a complete answer.
#pragma once

#include "gateway/route/app_state.h"
#include "gateway/s3/target.h"
#include "gateway/http/request.h"

#include <memory>

namespace quorv::gw {

// GetObject, or HeadObject without `with_body`.
Task<Response> read_object(std::shared_ptr<const AppState> state, Request& req, const RequestView& view,
                           bool with_body);
// The view names a bucket.
Task<Response> head_bucket(std::shared_ptr<const AppState> state, Request& req, const RequestView& view);
Task<Response> put_buffered(std::shared_ptr<const AppState> state, Request& req, const RequestView& view);
Task<Response> list_buckets(std::shared_ptr<const AppState> state, Request& req);
// These three: the view names a bucket.
Task<Response> list_objects(std::shared_ptr<const AppState> state, Request& req, const RequestView& view);
Task<Response> list_parts(std::shared_ptr<const AppState> state, Request& req, const RequestView& view);
Task<Response> list_multipart_uploads(std::shared_ptr<const AppState> state, Request& req, const RequestView& view);

}  // namespace quorv::gw

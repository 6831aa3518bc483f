// The S3 operations behind the GET, HEAD and PUT entry points: object reads and writes, HEAD
// Bucket and the listings. Every outcome is a complete answer.
#pragma once

#include "gateway/route/app_state.h"
#include "gateway/s3/target.h"
#include "gateway/http/request.h"
#include "gateway/ops/dispatch.h"

#include <memory>
#include <string_view>

namespace quorv::gw::ops {

// Entry points.
Task<Response> get_object(std::shared_ptr<const AppState> state, Request& req);
Task<Response> head_object(std::shared_ptr<const AppState> state, Request& req);

// The operations the entry points dispatch to.
Task<Response> read_object(std::shared_ptr<const AppState> state, Request& req, bool with_body);
Task<Response> head_bucket(std::shared_ptr<const AppState> state, Request& req, std::string bucket);
Task<Response> put_buffered(std::shared_ptr<const AppState> state, Request& req);
Task<Response> list_buckets(std::shared_ptr<const AppState> state, Request& req);
Task<Response> list_objects(std::shared_ptr<const AppState> state, Request& req, std::string bucket);
Task<Response> list_parts(std::shared_ptr<const AppState> state, Request& req, QueryMap query);
Task<Response> list_multipart_uploads(std::shared_ptr<const AppState> state, Request& req, std::string bucket);

}  // namespace quorv::gw::ops

// DeleteObject and DeleteObjects. The index row goes first (the commit point), then the blobs,
// best-effort: a blob that is missed is referenced by no row and maintenance reclaims it.
#pragma once

#include "gateway/route/app_state.h"
#include "gateway/s3/target.h"
#include "gateway/http/request.h"

#include <expected>
#include <memory>
#include <string>

namespace quorv::gw {

Task<Response> delete_object(std::shared_ptr<const AppState> state, Request& req, const RequestView& view);
// `body` is the whole request body.
Task<Response> delete_objects(std::shared_ptr<const AppState> state, Request& req, const RequestView& view,
                              std::string body);

// Deletes one object; a missing object is a success. The error is a display text.
Task<std::expected<void, std::string>> reap_object(const AppState& state, std::string bucket, std::string key);

}  // namespace quorv::gw

// The multipart upload frame operations: create, complete (joining the parts' manifests into
// one object without copying data) and abort.
#pragma once

#include "gateway/route/app_state.h"
#include "gateway/http/request.h"

#include <memory>
#include <string>

namespace quorv::gw {

Task<Response> create_multipart_upload(std::shared_ptr<const AppState> state, Request& req);
// `body` is the whole request body.
Task<Response> complete_multipart_upload(std::shared_ptr<const AppState> state, Request& req, std::string body,
                                         std::string upload_id);
Task<Response> abort_multipart_upload(std::shared_ptr<const AppState> state, Request& req, std::string upload_id);

}  // namespace quorv::gw

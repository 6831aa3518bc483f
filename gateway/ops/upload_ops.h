// The multipart upload frame operations: create, complete (joining the parts' manifests into
// one object without copying data) and abort.
#pragma once

#include "gateway/route/app_state.h"
#include "gateway/s3/target.h"
#include "gateway/http/request.h"

#include <memory>
#include <string>

namespace quorv::gw {

Task<Response> create_multipart_upload(std::shared_ptr<const AppState> state, Request& req, const RequestView& view);
// `body` is the whole request body.
Task<Response> complete_multipart_upload(std::shared_ptr<const AppState> state, Request& req, const RequestView& view,
                                         std::string body, std::string upload_id);
Task<Response> abort_multipart_upload(std::shared_ptr<const AppState> state, Request& req, const RequestView& view,
                                      std::string upload_id);

}  // namespace quorv::gw

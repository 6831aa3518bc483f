#include "gateway/ops/routes.h"

#include "gateway/route/authenticate.h"
#include "gateway/route/router.h"
#include "gateway/s3/target.h"
#include "gateway/ops/dispatch.h"
#include "ops/copy_ops.h"
#include "ops/delete_ops.h"
#include "ops/object_ops.h"
#include "ops/part_ops.h"
#include "ops/upload_ops.h"
#include "ops/write_frame.h"

namespace quorv::gw {

Task<Response> post_object(std::shared_ptr<const AppState> state, Request& req) {
  const QueryMap query = query_params(req.target);
  const PostOperation op = classify_post(query);
  if (op == PostOperation::Unsupported) co_return unsupported_post();
  if (op == PostOperation::CreateUpload) co_return co_await create_multipart_upload(std::move(state), req);

  // Both read their body before they authenticate: a caller refused whatever the body says is
  // refused before it is read.
  if (auto refused = co_await handlers::refuse_before_body(*state, req.method, req.target, req.headers)) {
    co_return std::move(*refused);
  }
  auto read = co_await read_whole_body(*state, *req.body);
  if (!read) co_return std::move(read.error());
  // The document's room is held until the answer is made.
  MemoryBudget::Hold room = std::move(read->room);
  if (op == PostOperation::DeleteObjects) {
    co_return co_await delete_objects(std::move(state), req, std::move(read->bytes));
  }
  std::string upload_id = query.at("uploadId");
  if (!indexable_text(upload_id)) co_return nul_refused("upload id");
  co_return co_await complete_multipart_upload(std::move(state), req, std::move(read->bytes), std::move(upload_id));
}

Task<Response> delete_entry(std::shared_ptr<const AppState> state, Request& req) {
  const QueryMap query = query_params(req.target);
  if (classify_delete(query) == DeleteOperation::AbortUpload) {
    std::string upload_id = query.at("uploadId");
    if (!indexable_text(upload_id)) co_return nul_refused("upload id");
    co_return co_await abort_multipart_upload(std::move(state), req, std::move(upload_id));
  }
  co_return co_await delete_object(std::move(state), req);
}

Task<Response> put_entry(std::shared_ptr<const AppState> state, Request& req, const Handler& put_object) {
  const QueryMap query = query_params(req.target);
  switch (put_operation(query, req.header("x-amz-copy-source").has_value())) {
    case PutOperation::CopyObject:
      co_return co_await copy_object(std::move(state), req);
    case PutOperation::UploadPart:
      co_return co_await upload_part(std::move(state), req);
    case PutOperation::UploadPartCopy:
      co_return co_await upload_part_copy(std::move(state), req);
    case PutOperation::PutObject:
      break;
  }
  co_return co_await put_object(req);
}

namespace handlers {

EntryPoints entry_points(std::shared_ptr<const AppState> state) {
  EntryPoints e;
  // Copies and part uploads go to their own operations; a plain PutObject to the object writer.
  Handler plain_put = [state](Request& req) { return ops::put_buffered(state, req); };
  e.put = [state, plain_put](Request& req) { return put_entry(state, req, plain_put); };
  e.get = [state](Request& req) { return ops::get_object(state, req); };
  e.head = [state](Request& req) { return ops::head_object(state, req); };
  e.del = [state](Request& req) { return delete_entry(state, req); };
  e.post = [state](Request& req) { return post_object(state, req); };
  return e;
}

Handler router(std::shared_ptr<const AppState> state) {
  auto parts = std::make_shared<RouterParts>();
  parts->cors_origins = state->cors_origins;
  parts->domains = [domains = state->object_domains] { return domains.current(); };
  parts->proxy = state->proxy_state;
  parts->entry = entry_points(std::move(state));
  return make_router(std::move(parts));
}

}  // namespace handlers
}  // namespace quorv::gw

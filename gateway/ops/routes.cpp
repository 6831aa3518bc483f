/*
 * Connects the router to the S3 operations. s3_router fills the router's parts from the
 * application state, and entry_points supplies one callable per HTTP method. Each entry function
 * classifies the request view and passes control to a single operation, whose answer it returns
 * unchanged. POST does more: it reads the whole body itself before handing it on.
 */
#include "gateway/ops/routes.h"

#include "gateway/route/authenticate.h"
#include "gateway/ops/dispatch.h"
#include "ops/copy_ops.h"
#include "ops/delete_ops.h"
#include "ops/object_ops.h"
#include "ops/part_ops.h"
#include "ops/upload_ops.h"
#include "ops/write_frame.h"

namespace quorv::gw {

Task<Response> get_entry(std::shared_ptr<const AppState> state, Request& req, const RequestView& view) {
  switch (get_operation(view)) {
    case GetOperation::ListBuckets:
      co_return co_await list_buckets(std::move(state), req);
    case GetOperation::ListMultipartUploads:
      co_return co_await list_multipart_uploads(std::move(state), req, view);
    case GetOperation::ListObjects:
      co_return co_await list_objects(std::move(state), req, view);
    case GetOperation::ListParts:
      co_return co_await list_parts(std::move(state), req, view);
    case GetOperation::GetObject:
      // GetObject leaves the switch and is served by the read below it, which HEAD shares with the
      // body flag off.
      break;
  }
  co_return co_await read_object(std::move(state), req, view, true);
}

Task<Response> head_entry(std::shared_ptr<const AppState> state, Request& req, const RequestView& view) {
  if (head_operation(view) == HeadOperation::HeadBucket) co_return co_await head_bucket(std::move(state), req, view);
  co_return co_await read_object(std::move(state), req, view, false);
}

Task<Response> put_entry(std::shared_ptr<const AppState> state, Request& req, const RequestView& view) {
  // Only the presence of the copy header counts here; its value is left to the copy operations.
  switch (put_operation(view, req.header("x-amz-copy-source").has_value())) {
    case PutOperation::CopyObject:
      co_return co_await copy_object(std::move(state), req, view);
    case PutOperation::UploadPart:
      co_return co_await upload_part(std::move(state), req, view);
    case PutOperation::UploadPartCopy:
      co_return co_await upload_part_copy(std::move(state), req, view);
    case PutOperation::PutObject:
      break;
  }
  co_return co_await put_buffered(std::move(state), req, view);
}

Task<Response> post_entry(std::shared_ptr<const AppState> state, Request& req, const RequestView& view) {
  const PostOperation op = classify_post(view);
  // Answered first, so an unsupported POST has no body read for it.
  if (op == PostOperation::Unsupported) co_return unsupported_post();
  if (op == PostOperation::CreateUpload) co_return co_await create_multipart_upload(std::move(state), req, view);

  // Both read their body before they authenticate: a caller refused whatever the body says is
  // refused before it is read.
  if (auto refused = co_await refuse_before_body(*state, req.method, req.target, req.headers, req.client)) {
    co_return std::move(*refused);
  }
  auto read = co_await read_whole_body(*state, *req.body, req.client);
  if (!read) co_return std::move(read.error());
  // The document's room is held until the answer is made.
  MemoryBudget::Hold room = std::move(read->room);
  if (op == PostOperation::DeleteObjects) {
    // `state` is dereferenced by the steps above, so it may be moved only here, at the last use on
    // this path.
    co_return co_await delete_objects(std::move(state), req, view, std::move(read->bytes));
  }
  // at() throws when the key is absent, so this relies on classify_post choosing completion only
  // for a query with an uploadId.
  std::string upload_id = view.query.at("uploadId");
  if (!indexable_text(upload_id)) co_return nul_refused("upload id");
  co_return co_await complete_multipart_upload(std::move(state), req, view, std::move(read->bytes),
                                               std::move(upload_id));
}

Task<Response> delete_entry(std::shared_ptr<const AppState> state, Request& req, const RequestView& view) {
  if (classify_delete(view) == DeleteOperation::AbortUpload) {
    std::string upload_id = view.query.at("uploadId");
    // Refused before the operation starts, as for completion: the id must be text the index can
    // take.
    if (!indexable_text(upload_id)) co_return nul_refused("upload id");
    co_return co_await abort_multipart_upload(std::move(state), req, view, std::move(upload_id));
  }
  co_return co_await delete_object(std::move(state), req, view);
}

EntryPoints entry_points(std::shared_ptr<const AppState> state) {
  EntryPoints e;
  // Each callable keeps its own share of the state and passes a copy to the coroutine. The request
  // and view go by reference, so they must outlive the returned task.
  e.put = [state](Request& req, const RequestView& view) { return put_entry(state, req, view); };
  e.get = [state](Request& req, const RequestView& view) { return get_entry(state, req, view); };
  e.head = [state](Request& req, const RequestView& view) { return head_entry(state, req, view); };
  e.del = [state](Request& req, const RequestView& view) { return delete_entry(state, req, view); };
  e.post = [state](Request& req, const RequestView& view) { return post_entry(state, req, view); };
  return e;
}

Handler s3_router(std::shared_ptr<const AppState> state) {
  auto parts = std::make_shared<RouterParts>();
  parts->cors_origins = state->cors_origins;
  // Calls current() on every invocation instead of fixing the domains when the router is built.
  parts->domains = [domains = state->object_domains] { return domains.current(); };
  parts->proxy = state->proxy_state;
  // Must stay the last use of `state`: it is moved from here, and the lines above still read
  // through it.
  parts->entry = entry_points(std::move(state));
  return make_router(std::move(parts));
}

}  // namespace quorv::gw

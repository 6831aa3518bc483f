/*
 * Deletes one object or a batch, in both cases removing the index row before the blobs it lists.
 * The row is read first because its manifest is still needed after the row is gone. The batch
 * handler authenticates over the whole body, checks the bucket once for all keys, and then removes
 * the keys one after another.
 */
#include "ops/delete_ops.h"

#include "gateway/index/index_store.h"
#include "ops/delete_object.h"
#include "ops/delete_objects.h"
#include "ops/write_frame.h"

namespace quorv::gw {
namespace {

// Taking the manifest by value lets the coroutine own it across its suspensions, even when the
// caller passes a temporary. The outcome of a removal is not looked at, so one failure does not
// keep the remaining blobs from being tried.
Task<void> remove_blobs(const Blobs& blobs, const std::vector<BlobRef> manifest) {
  for (const BlobRef& ref : manifest) co_await blobs.remove(ref.pg, ref.blob);
}

}  // namespace

Task<Response> delete_object(std::shared_ptr<const AppState> state, Request& req, const RequestView& view) {
  auto frame = co_await write_frame(*state, req, view, {});
  if (!frame) co_return std::move(frame.error());
  const auto row = state->index_store->get(frame->target.bucket, frame->target.key);
  if (!row) co_return object_lookup_failed(row.error().to_string(), frame->target);
  // A missing row counts as success, so repeating a delete gives the same 204.
  if (!*row) co_return no_content();
  auto removed = co_await state->index_store->remove(frame->target.bucket, frame->target.key);
  if (!removed) co_return write_fault(write_failure(removed.error()), kDeleteObject);
  co_await remove_blobs(*state->blob_store, (*row)->manifest());
  co_return no_content();
}

// Follows the steps of delete_object but returns the error as text, so that the batch can report
// it for one key and go on. A key listed twice finds no row the second time and is reported as
// deleted again.
Task<std::expected<void, std::string>> reap_object(const AppState& state, std::string bucket, std::string key) {
  const auto row = state.index_store->get(bucket, key);
  if (!row) co_return std::unexpected(row.error().to_string());
  if (!*row) co_return std::expected<void, std::string>{};
  auto removed = co_await state.index_store->remove(bucket, key);
  if (!removed) co_return std::unexpected(removed.error().to_string());
  co_await remove_blobs(*state.blob_store, (*row)->manifest());
  co_return std::expected<void, std::string>{};
}

Task<Response> delete_objects(std::shared_ptr<const AppState> state, Request& req, const RequestView& view,
                              std::string body) {
  const std::optional<std::uint64_t> now;  // named: GCC 12
  auto caller = co_await authenticate(*state, req.method, req.target, req.headers, body, now, false, req.client);
  if (!caller) co_return std::move(caller.error());
  const std::optional<BucketKey>& target = view.target;
  if (!target) co_return batch_delete_without_bucket();
  if (auto refused = co_await require_bucket(*state, caller->project, target->bucket)) {
    co_return std::move(*refused);
  }
  if (auto refused = co_await deny_tenant_write_on_managed(*state, caller->project, target->bucket, caller->auth)) {
    co_return std::move(*refused);
  }
  // Refused whole before anything is deleted: no object can have such a key.
  for (DeleteKeyReader scan(body); auto key = scan.next();) {
    if (!indexable_text(*key)) co_return nul_refused("object key");
  }
  DeleteResultWriter result(quiet_requested(body));
  // The scan above has used up its reader, so the body is walked afresh. Reading it twice avoids
  // keeping a list of the keys between the passes.
  DeleteKeyReader keys(body);
  while (auto key = keys.next()) {
    auto reaped = co_await reap_object(*state, target->bucket, *key);
    if (reaped) {
      result.deleted(*key);
    } else {
      // A failure is noted for its key alone and the loop goes on. Keys removed earlier stay
      // removed, and the answer is still a 200.
      result.failed(*key, reaped.error());
    }
  }
  co_return std::move(result).finish();
}

}  // namespace quorv::gw

/*
 * Opens, completes and aborts multipart uploads, working on index rows and not on object bytes.
 * Each operation first passes write_frame, so the caller is authenticated and the bucket checked
 * before the index store is touched. Completion and abort then load the upload row and let
 * upload_refusal weigh it against the addressed key. Completion puts the object row before it
 * drops the upload, so a drop that fails does not cost the client its object.
 */
#include "ops/upload_ops.h"

#include "gateway/index/index_store.h"
#include "gateway/ops/put_plan.h"
#include "ops/complete_upload.h"
#include "ops/delete_object.h"
#include "ops/multipart_upload.h"
#include "ops/result_documents.h"
#include "ops/write_frame.h"

namespace quorv::gw {
namespace {

// Keeps the order of `parts`, one entry per row, so a position in the result names the same row in
// the list.
std::vector<UploadedPart> uploaded_view(const std::vector<S3MultipartPart>& parts) {
  std::vector<UploadedPart> out;
  out.reserve(parts.size());
  for (const auto& p : parts) {
    UploadedPart u;
    u.part_number = p.part_number;
    u.size = p.size;
    u.etag = p.etag;
    out.push_back(u);
  }
  return out;
}

// Size and etag come from the plan, the content type from the upload row; the callback hands over
// each part's manifest, so the parts' data is not read here.
S3Object completed_row(const BucketKey& target, const S3MultipartUpload& upload, const CompletionPlan& plan,
                       std::span<const S3MultipartPart> parts) {
  return S3Object::written_now(target.bucket, target.key, plan.size, plan.etag, upload.content_type,
                               joined_manifest(plan, parts, [](const S3MultipartPart& p) { return p.manifest(); }));
}

}  // namespace

Task<Response> create_multipart_upload(std::shared_ptr<const AppState> state, Request& req, const RequestView& view) {
  auto frame = co_await write_frame(*state, req, view, {});
  if (!frame) co_return std::move(frame.error());
  S3MultipartUpload upload;
  upload.id = new_upload_id();
  upload.bucket = frame->target.bucket;
  upload.key = frame->target.key;
  // Settled at creation: completed_row copies it from the upload row, and the headers of the
  // completing request are not consulted for it.
  upload.content_type = put_content_type(req.text_header("content-type"));
  upload.created_at = now_ns();
  // The id is answered only after its row is written, so a client is not handed an id that the
  // index failed to record.
  auto written = co_await state->index_store->put_upload(upload);
  if (!written) co_return write_fault(write_failure(written.error()), kCreateUpload);
  co_return initiate_upload_result(upload.bucket, upload.key, upload.id);
}

Task<Response> complete_multipart_upload(std::shared_ptr<const AppState> state, Request& req, const RequestView& view,
                                         std::string body, std::string upload_id) {
  // The document is already in hand, so the signature is checked against it here and
  // payload_checked_later stays false.
  auto frame = co_await write_frame(*state, req, view, body);
  if (!frame) co_return std::move(frame.error());
  const auto upload = state->index_store->get_upload(upload_id);
  if (auto refused = upload_refusal(upload_lookup(upload), frame->target, UploadUse::Complete)) {
    co_return std::move(*refused);
  }
  const auto parts = state->index_store->list_parts(upload_id);
  if (!parts) co_return list_parts_failed(parts.error().to_string());

  const auto listed = parse_complete_parts(body);
  if (!listed) co_return complete_refusal(listed.error());
  const std::vector<UploadedPart> uploaded = uploaded_view(*parts);
  const auto plan = plan_completion(*listed, uploaded);
  if (!plan) co_return complete_refusal(plan.error());

  // The double dereference of `upload` relies on upload_refusal having answered both a failed
  // lookup and an absent row above.
  const S3Object row = completed_row(frame->target, **upload, *plan, *parts);
  // Refused before the write: the node would refuse the row as an internal fault, on every retry.
  if (!row.fits_one_log_entry()) co_return complete_refusal(CompleteError::RowTooLarge);
  auto written = co_await state->index_store->put(row);
  if (!written) co_return write_fault(write_failure(written.error()), kRecordCompleted);
  auto dropped = co_await state->index_store->drop_upload(upload_id);
  // The object row is already written, so a failed drop is only noted and the client still gets
  // its success.
  if (!dropped) note_drop_upload_failed(dropped.error().to_string());
  co_return complete_upload_result(row.bucket, row.key, row.etag);
}

Task<Response> abort_multipart_upload(std::shared_ptr<const AppState> state, Request& req, const RequestView& view,
                                      std::string upload_id) {
  auto frame = co_await write_frame(*state, req, view, {});
  if (!frame) co_return std::move(frame.error());
  // Only the addressed key's upload may be aborted; an unknown id still clears that id's part
  // rows, which an UploadPart racing an earlier abort can leave behind.
  const auto upload = state->index_store->get_upload(upload_id);
  if (auto refused = upload_refusal(upload_lookup(upload), frame->target, UploadUse::Abort)) {
    co_return std::move(*refused);
  }
  auto dropped = co_await state->index_store->drop_upload(upload_id);
  // Dropping the upload is all that an abort does, so here, unlike in completion, a failed drop is
  // the client's answer.
  if (!dropped) co_return write_fault(write_failure(dropped.error()), kAbortUpload);
  co_return no_content();
}

}  // namespace quorv::gw

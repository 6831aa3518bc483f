/*
 * Stores one part of a multipart upload and records it in the index. upload_part takes the body,
 * builds the write frame, resolves the slot, picks the decoding, stores the data and writes the
 * row, in that order; the first step to fail supplies the answer. The row comes last because its
 * size, ETag and manifest are taken from the stored data.
 */
#include "ops/part_ops.h"

#include "gateway/route/router.h"
#include "gateway/index/index_store.h"
#include "gateway/ops/put_plan.h"
#include "ops/multipart_upload.h"

namespace quorv::gw {

std::expected<PartSlot, Response> part_slot(const AppState& state, const WriteFrame& frame, const QueryMap& query) {
  std::optional<std::string_view> number_text;
  if (auto it = query.find("partNumber"); it != query.end()) number_text = it->second;
  const auto number = parse_part_number(number_text);
  if (!number) return std::unexpected(bad_part_number());
  PartSlot slot;
  // A missing uploadId is not refused here: the id stays empty and goes through the same checks
  // and lookup as a given one.
  if (auto it = query.find("uploadId"); it != query.end()) slot.upload_id = it->second;
  slot.part_number = *number;
  // Must precede the lookup, so that an id the index cannot take as text never reaches get_upload.
  if (!indexable_text(slot.upload_id)) return std::unexpected(nul_refused("upload id"));

  const auto row = state.index_store->get_upload(slot.upload_id);
  if (auto refused = upload_refusal(upload_lookup(row), frame.target, UploadUse::Part)) return std::unexpected(*refused);
  return slot;
}

Task<std::optional<Response>> record_part(const AppState& state, const PartSlot& slot, StripedData& stored) {
  S3MultipartPart part;
  // The row id is derived from the upload id and part number alone, so sending the same part again
  // addresses the same id.
  part.id = S3MultipartPart::pid(slot.upload_id, slot.part_number);
  part.upload_id = slot.upload_id;
  part.part_number = slot.part_number;
  part.size = static_cast<std::int64_t>(stored.size);
  part.etag = stored.etag;
  part.set_manifest(stored.manifest);
  auto written = co_await state.index_store->put_part(part);
  if (!written) {
    // Both outcomes settle the registration, but a failed write settles it as uncertain rather
    // than as recorded.
    stored.registration.settle_uncertain();
    co_return write_fault(write_failure(written.error()), kRecordPart);
  }
  stored.registration.settle();
  co_return std::nullopt;
}

Task<Response> upload_part(std::shared_ptr<const AppState> state, Request& req, const RequestView& view) {
  auto body = co_await take_write_body(*state, req);
  if (!body) co_return std::move(body.error());
  auto frame = co_await write_frame(*state, req, view, body->whole, body->digest_later);
  if (!frame) co_return std::move(frame.error());
  // Checked before store_write_body runs, so a bad part number or a refused upload costs no stored
  // stripes.
  auto slot = part_slot(*state, *frame, view.query);
  if (!slot) co_return std::move(slot.error());
  const auto decoding = write_body_decoding(*body, req, frame->caller);
  if (!decoding) co_return std::move(decoding.error());

  // The part streams into its stripes like an object's body: never held whole.
  auto stored = co_await store_write_body(*state, req, *body, *decoding, kStorePartData);
  if (!stored) co_return std::move(stored.error());
  if (auto refused = co_await record_part(*state, *slot, *stored)) co_return std::move(*refused);
  Response ok;
  ok.headers.emplace_back("etag", quoted_etag(stored->etag));
  co_return ok;
}

}  // namespace quorv::gw

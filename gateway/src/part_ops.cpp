/*
 * Handles the upload of one part. upload_part reads the body, identifies and gates the caller,
 * checks the part number and upload, decodes the payload, stores the bytes as blobs and only then
 * writes the index row. A step that fails ends the request with its own Response. The stored data
 * carries the registration of the new blobs to record_part, which settles it.
 */
#include "gateway/part_ops.h"

#include "gateway/chunked.h"
#include "gateway/index_store.h"
#include "gateway/multipart_upload.h"
#include "gateway/put_plan.h"
#include "gateway/router.h"

namespace quorv::gw {

std::expected<PartSlot, Response> part_slot(const AppState& state, const WriteFrame& frame, const QueryMap& query) {
  std::optional<std::string_view> number_text;
  if (auto it = query.find("partNumber"); it != query.end()) number_text = it->second;
  const auto number = parse_part_number(number_text);
  // Checked first, so a bad number costs no index lookup.
  if (!number) return std::unexpected(bad_part_number());
  PartSlot slot;
  if (auto it = query.find("uploadId"); it != query.end()) slot.upload_id = it->second;
  slot.part_number = *number;

  const auto row = state.index_store->get_upload(slot.upload_id);
  // Starts as a successful lookup that found nothing, and stays so when the index has no such row.
  UploadLookup lookup;
  if (!row) {
    lookup = std::unexpected(row.error().to_string());
  } else if (*row) {
    lookup = UploadOwner{(*row)->bucket, (*row)->key};
  }
  if (auto refused = upload_refusal(lookup, frame.target, UploadUse::Part)) return std::unexpected(*refused);
  return slot;
}

Task<std::optional<Response>> record_part(const AppState& state, const PartSlot& slot, StripedData& stored) {
  S3MultipartPart part;
  part.id = S3MultipartPart::pid(slot.upload_id, slot.part_number);
  part.upload_id = slot.upload_id;
  part.part_number = slot.part_number;
  part.size = static_cast<std::int64_t>(stored.size);
  part.etag = stored.etag;
  part.set_manifest(stored.manifest);
  auto written = co_await state.index_store->put_part(part);
  if (!written) {
    // A failed write is marked uncertain, not settled, because the error alone does not prove that
    // no row refers to these blobs.
    stored.registration.settle_uncertain();
    co_return write_fault(write_failure(written.error()), kRecordPart);
  }
  stored.registration.settle();
  co_return std::nullopt;
}

std::expected<std::string, Response> part_payload(const Request& req, const WriteFrame& frame, std::string body) {
  const auto sha = req.text_header("x-amz-content-sha256");
  if (payload_kind(sha) != PayloadKind::Streaming) return body;
  // Decoding needs the caller's signature data, which a caller on the internal path lacks.
  if (!frame.caller.auth) return std::unexpected(streaming_needs_signature());
  const std::string_view trailer = req.text_header("x-amz-trailer").value_or("");
  // sha holds a value here, because payload_kind reports Streaming only for a header that is
  // present.
  auto decoded = chunked::decode(body, *frame.caller.auth, *sha, trailer);
  if (!decoded) return std::unexpected(s3_error(403, "AccessDenied", decoded.error().to_string()));
  return std::move(*decoded);
}

Task<Response> upload_part(std::shared_ptr<const AppState> state, Request& req) {
  auto read = co_await req.body->read_all(kMaxBodyBytes);
  if (!read) co_return read.error() == BodyError::TooLarge ? payload_too_large() : unreadable_body();
  std::string body = std::move(*read);

  // Authentication takes the body as received, so decoding has to wait until after this call.
  auto frame = co_await write_frame(*state, req, body);
  if (!frame) co_return std::move(frame.error());
  const QueryMap query = query_params(req.target);
  auto slot = part_slot(*state, *frame, query);
  if (!slot) co_return std::move(slot.error());
  auto data = part_payload(req, *frame, std::move(body));
  if (!data) co_return std::move(data.error());

  auto stored = co_await store_bytes(state->blob_store, *state->inflight, *data);
  if (!stored) co_return write_fault(stripe_write_failure(stored.error()), kStorePartData);
  *data = std::string();
  // The row comes after the blobs, so it cannot name a blob whose put has not finished.
  if (auto refused = co_await record_part(*state, *slot, *stored)) co_return std::move(*refused);
  Response ok;
  ok.headers.emplace_back("etag", quoted_etag(stored->etag));
  co_return ok;
}

}  // namespace quorv::gw

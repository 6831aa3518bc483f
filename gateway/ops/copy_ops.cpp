/*
 * Copies stored data without sending it through the client, either as a whole object or as a byte
 * range that becomes one part. Both handlers admit the caller, parse the source header and read
 * the source row, then run their blob loop under async::unless so that req.client_gone can end it
 * early. The object copy keeps the source's blob boundaries and holds an in-flight registration
 * for its new ids, settled once the outcome is known. The part copy feeds a StripeWriter instead,
 * which is abandoned if the copy stops short. In both, the result is recorded last, after the data
 * has been stored.
 */
#include "ops/copy_ops.h"

#include "base/async/unless.h"
#include "gateway/blob/spans.h"
#include "gateway/index/index_store.h"
#include "gateway/ops/dispatch.h"
#include "ops/multipart_upload.h"
#include "ops/part_ops.h"
#include "ops/result_documents.h"
#include "ops/write_frame.h"

#include <algorithm>

namespace quorv::gw {
namespace {

// The source row, or the answer. A source in another bucket must be one of the caller's too.
Task<std::expected<S3Object, Response>> read_source(const AppState& state, const WriteFrame& frame,
                                                    const CopySource& source) {
  if (source.bucket != frame.target.bucket) {
    if (auto refused = co_await require_bucket(state, frame.caller.project, source.bucket)) {
      co_return std::unexpected(std::move(*refused));
    }
  }
  auto row = state.index_store->get(source.bucket, source.key);
  // The lookup answers in two layers: the outer value fails when the index could not be read,
  // which gives a 500, and an empty optional inside it means there is no such row, which gives a
  // 404.
  if (!row) co_return std::unexpected(copy_source_lookup_failed(row.error().to_string()));
  if (!*row) co_return std::unexpected(copy_source_not_found());
  co_return std::move(**row);
}

// A source blob, read as downloads read theirs: a large one waits for its turn at its server among
// the reads in flight there for each client address. `under_way`: an earlier blob of the copy
// has been read.
Task<std::expected<std::optional<ByteBuffer>, BlobsError>> read_source_blob(const Blobs& blobs, const BlobRef& ref,
                                                                             std::string client, bool under_way) {
  // Declared outside the branch so that the slot is held until the get below has finished; inside
  // it, the slot would be given back before the read began.
  std::optional<BlobSlots::Slot> slot;
  if (ref.len > MemoryBudget::kSmallBytes) {
    slot = co_await blobs.read_slots().take(blobs.first_replica(ref.pg), std::move(client), under_way);
    // A turn that never came is a read error. It must not look like a get that succeeds with an
    // empty optional, which the callers take as a missing blob.
    if (!slot) co_return std::unexpected(BlobsError{"the read's turn at its server did not come", std::nullopt});
  }
  co_return co_await blobs.get(ref.pg, ref.blob);
}

// Size, etag and content type are carried over from the source row, as the bytes are the same. The
// etag is therefore not computed again, even though the blobs get new ids.
S3Object copy_row(const BucketKey& target, const S3Object& source, const std::vector<BlobRef>& manifest) {
  return S3Object::written_now(target.bucket, target.key, source.size, source.etag, source.content_type, manifest);
}

// `store` keeps its default value here, so a reader of the error must look at `kind` before using
// either of the other fields.
RangeCopyError source_read_error(std::string message) {
  RangeCopyError e;
  e.kind = RangeCopyError::Kind::SourceRead;
  e.message = std::move(message);
  return e;
}

RangeCopyError store_error(StripeWriteError error) {
  RangeCopyError e;
  e.kind = RangeCopyError::Kind::Store;
  e.store = std::move(error);
  return e;
}

// One blob of a copy under a fresh id, registered before it is written; its BlobRef records `len`.
// Its turn at the servers is `client`'s, under way after the copy's first blob.
Task<std::expected<BlobRef, BlobsError>> store_blob(const Blobs& blobs, InflightBlobs::Write& registration,
                                                    ByteBuffer data, std::uint64_t len, std::string client,
                                                    bool under_way) {
  const Uuid id = Uuid::random_v4();
  // No index row names this id until copy_object records the copy. Adding it before the put starts
  // means that a put which fails or is cut short midway has already left its id in the
  // registration.
  registration.add(id);
  PutTurn turn;
  turn.client = std::move(client);
  turn.under_way = under_way;
  // The buffer is moved into shared ownership, not duplicated, so the write stays within the room
  // that copy_blobs took for this one blob.
  auto pg = co_await blobs.put(id, std::make_shared<const ByteBuffer>(std::move(data)), std::move(turn));
  if (!pg) co_return std::unexpected(std::move(pg.error()));
  BlobRef ref;
  ref.pg = *pg;
  ref.blob = id;
  ref.len = len;
  co_return ref;
}

// Why an object copy stopped short of its last blob. It is answered, and logged, only once the copy
// is known not to have stopped for its client's leaving, which cuts short whatever it waited on.
struct BlobCopyError {
  // The kinds follow the steps of one turn in copy_blobs: no room in the budget, a read that
  // failed, a read that succeeded but found no blob, and a write that failed.
  enum class Kind { Busy, SourceRead, SourceMissing, Store } kind;
  BlobsError error;  // SourceRead, Store
};

BlobCopyError blob_copy_error(BlobCopyError::Kind kind, BlobsError error = {}) {
  return BlobCopyError{kind, std::move(error)};
}

Response copy_failure_answer(const BlobCopyError& e) {
  switch (e.kind) {
    case BlobCopyError::Kind::Busy:
      return memory_busy();
    case BlobCopyError::Kind::SourceRead:
      return copy_source_read_failed(e.error.message);
    case BlobCopyError::Kind::SourceMissing:
      return copy_source_data_missing();
    case BlobCopyError::Kind::Store:
      break;
  }
  return write_fault(blob_write_failure(e.error), kStoreCopy);
}

// The source's blobs stored again under new ids, one at a time, each read and written again under
// its room in the budget: one blob in memory at once.
Task<std::expected<std::vector<BlobRef>, BlobCopyError>> copy_blobs(const AppState& state,
                                                                   std::span<const BlobRef> source,
                                                                   InflightBlobs::Write& registration,
                                                                   std::string client) {
  std::vector<BlobRef> manifest;
  for (const BlobRef& ref : source) {
    // The room belongs to the loop body and is given back before the next blob asks for its own.
    // Keeping it while waiting for more could leave several large copies waiting on one another.
    auto taking = state.memory->take(buffer_footprint(ref.len), client);  // named: GCC 12
    auto room = co_await std::move(taking);
    if (!room) co_return std::unexpected(blob_copy_error(BlobCopyError::Kind::Busy));
    // The manifest doubles as the progress mark. With three blobs, the first read and write pass
    // false for `under_way`, and those of the second and third pass true.
    auto got = co_await read_source_blob(*state.blob_store, ref, client, !manifest.empty());
    if (!got) co_return std::unexpected(blob_copy_error(BlobCopyError::Kind::SourceRead, std::move(got.error())));
    if (!*got) co_return std::unexpected(blob_copy_error(BlobCopyError::Kind::SourceMissing));
    auto stored = co_await store_blob(*state.blob_store, registration, std::move(**got), ref.len, client,
                                      !manifest.empty());
    if (!stored) co_return std::unexpected(blob_copy_error(BlobCopyError::Kind::Store, std::move(stored.error())));
    // Appending in source order keeps the byte layout, since a later reader finds offsets from the
    // blob lengths in manifest order.
    manifest.push_back(*stored);
  }
  co_return manifest;
}

}  // namespace

Task<std::expected<void, RangeCopyError>> copy_range(const Blobs& blobs, std::span<const BlobRef> manifest,
                                                     ByteRange range, StripeWriter& writer, std::string client) {
  std::vector<std::uint64_t> lengths;
  std::uint64_t total = 0;
  for (const BlobRef& ref : manifest) {
    lengths.push_back(ref.len);
    total += ref.len;
  }
  // The range must have first <= last, or this subtraction wraps; part_copy_range gives no other
  // kind. For blobs of 100, 100 and 50 bytes and the range 150 to 220, 71 bytes are to come: the
  // last 50 of the second blob, then the first 21 of the third. The count goes from 71 to 21 to 0,
  // and the first blob is not read.
  std::uint64_t to_come = range.last - range.first + 1;
  bool under_way = false;
  for (const BlobSlice& slice : blobs_in_span(lengths, total, range.first, range.last)) {
    const BlobRef& ref = manifest[slice.index];
    auto got = co_await read_source_blob(blobs, ref, client, under_way);
    under_way = true;
    if (!got) co_return std::unexpected(source_read_error(got.error().message));
    if (!*got) co_return std::unexpected(source_read_error(std::string(kSourceBlobMissing)));
    const auto piece = slice_piece(**got, slice);
    if (piece.empty()) continue;
    // `got` and `piece` both live until the append has returned, so the view stays valid while
    // this coroutine is suspended. The count passed along still includes this piece, as it is
    // lowered only afterwards.
    auto wrote = co_await writer.append(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()),
                                        to_come);
    if (!wrote) co_return std::unexpected(store_error(std::move(wrote.error())));
    // The count is unsigned, so the minimum stops it at zero where a plain subtraction could wrap
    // to a huge value.
    to_come -= std::min<std::uint64_t>(to_come, piece.size());
  }
  co_return std::expected<void, RangeCopyError>{};
}

namespace {

// The part's stripes: the range's bytes (none for an empty source), stored.
Task<std::expected<StripedData, RangeCopyError>> copy_part_data(const Blobs& blobs, std::span<const BlobRef> manifest,
                                                                std::optional<ByteRange> range, StripeWriter& writer,
                                                                std::string client) {
  // Without a range the writer is finished without having been fed, so an empty source still
  // yields a part that can be recorded. A failed copy returns before finish, and the caller then
  // abandons the writer.
  if (range) {
    auto copied = co_await copy_range(blobs, manifest, *range, writer, std::move(client));
    if (!copied) co_return std::unexpected(std::move(copied.error()));
  }
  auto stored = co_await writer.finish();
  if (!stored) co_return std::unexpected(store_error(std::move(stored.error())));
  co_return std::move(*stored);
}

Response part_copy_failure_answer(const RangeCopyError& e) {
  if (e.kind == RangeCopyError::Kind::SourceRead) return copy_source_read_failed(e.message);
  // The writer was given the memory budget, so a lack of room arrives here as a store error. It is
  // picked out before the general write fault so that both kinds of copy answer it with
  // memory_busy.
  if (e.store.kind == StripeWriteError::Kind::Busy) return memory_busy();
  return write_fault(stripe_write_failure(e.store), kStorePartCopy);
}

}  // namespace

// A malformed source header is answered after the caller is identified but before gate_write is
// asked, and the source row is read only when both have passed.
Task<Response> copy_object(std::shared_ptr<const AppState> state, Request& req, const RequestView& view) {
  auto frame = co_await identify_writer(*state, req, view, {});
  if (!frame) co_return std::move(frame.error());
  const auto source = parse_copy_source(req.header("x-amz-copy-source").value_or(""));
  if (!source) co_return malformed_copy_source();
  if (auto refused = co_await gate_write(*state, *frame)) co_return std::move(*refused);
  auto row = co_await read_source(*state, *frame, *source);
  if (!row) co_return std::move(row.error());

  InflightBlobs::Write registration = state->inflight->begin();
  // copy_blobs receives a span over this vector and a reference to the registration, so both must
  // stay in this frame until the awaited copy has ended.
  const std::vector<BlobRef> source_manifest = row->manifest();
  auto copying = copy_blobs(*state, source_manifest, registration, req.client);  // named: GCC 12
  auto copied = co_await async::unless(std::move(copying), req.client_gone);
  // The outer layer is empty when the client left, and the inner one holds the copy's own error.
  // The outer must be tested first, as there is no inner value to look at without it.
  if (!copied || !*copied) {
    // Blobs stored so far are left to maintenance.
    registration.settle();
    if (!copied) co_return copy_abandoned();
    co_return copy_failure_answer(copied->error());
  }

  const S3Object copy = copy_row(frame->target, *row, **copied);
  auto written = co_await state->index_store->put(copy);
  if (!written) {
    // A failed put does not prove that the row was not recorded, so the new blobs may be in use.
    // The registration is therefore closed differently from the case above, where no row was
    // attempted.
    registration.settle_uncertain();
    co_return write_fault(write_failure(written.error()), kRecordCopy);
  }
  registration.settle();
  co_return copy_object_result(copy.created_at, copy.etag);
}

// The range header is judged last because its limits come from the source row's size. A request
// with both a missing source and a malformed range is thus answered with the 404.
Task<Response> upload_part_copy(std::shared_ptr<const AppState> state, Request& req, const RequestView& view) {
  auto frame = co_await write_frame(*state, req, view, {});
  if (!frame) co_return std::move(frame.error());
  auto slot = part_slot(*state, *frame, view.query);
  if (!slot) co_return std::move(slot.error());
  const auto source = parse_copy_source(req.header("x-amz-copy-source").value_or(""));
  if (!source) co_return malformed_copy_source();
  auto row = co_await read_source(*state, *frame, *source);
  if (!row) co_return std::move(row.error());
  const auto range = part_copy_range(req.header("x-amz-copy-source-range"), row->size);
  if (!range) co_return malformed_copy_source_range();

  // The writer gets the in-flight set and the memory budget itself, which is why no registration
  // or room is handled here as it is for a whole object.
  StripeWriter writer(state->blob_store, *state->inflight, kStripeSize, false, state->memory, req.client);
  const std::vector<BlobRef> manifest = row->manifest();
  auto copying = copy_part_data(*state->blob_store, manifest, *range, writer, req.client);  // named: GCC 12
  auto copied = co_await async::unless(std::move(copying), req.client_gone);
  if (!copied || !*copied) {
    // Stripes already stored are left to maintenance.
    writer.abandon();
    if (!copied) co_return copy_abandoned();
    co_return part_copy_failure_answer(copied->error());
  }
  StripedData& stored = **copied;
  if (auto refused = co_await record_part(*state, *slot, stored)) co_return std::move(*refused);
  // The etag is that of the stored part, not of the source row, since the part may hold just a
  // slice of the source.
  co_return copy_part_result(now_ns(), stored.etag);
}

}  // namespace quorv::gw

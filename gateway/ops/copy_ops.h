// Server-side copies: CopyObject (a whole object under new blob ids) and UploadPartCopy (a byte
// range of an object as one part), both reading the source blob by blob. A copy whose client goes
// away stops in the wait or transfer under way, gives back its room and read slot, and records
// nothing: its stored blobs are left to maintenance. A client that only waits for the answer,
// sending nothing, is still there.
#pragma once

#include "blob/stripe_writer.h"
#include "gateway/route/app_state.h"
#include "gateway/s3/target.h"
#include "gateway/http/request.h"
#include "ops/copy_source.h"

#include <memory>
#include <span>
#include <string>

namespace quorv::gw {

Task<Response> copy_object(std::shared_ptr<const AppState> state, Request& req, const RequestView& view);
Task<Response> upload_part_copy(std::shared_ptr<const AppState> state, Request& req, const RequestView& view);

struct RangeCopyError {
  enum class Kind { SourceRead, Store } kind;
  std::string message;  // SourceRead: the read error, or "source blob missing"
  StripeWriteError store{StripeWriteError::Kind::Store, {}};
};

// Feeds the bytes `range` of the object with this manifest into `writer`. Only blobs that
// overlap the range are read, one at a time, and no more than one is held at once; large ones
// take their turn at their server among `client`'s and others' reads.
Task<std::expected<void, RangeCopyError>> copy_range(const Blobs& blobs, std::span<const BlobRef> manifest,
                                                     ByteRange range, StripeWriter& writer, std::string client = {});

}  // namespace quorv::gw

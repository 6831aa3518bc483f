// The first steps every operation runs: for a read, who is calling and whether the bucket is
// theirs; for an object write, also which bucket and key and whether they may write it. Also the
// error shape of a failed blob write.
#pragma once

#include "s3/errors.h"
#include "gateway/blob/blobs.h"
#include "gateway/route/app_state.h"
#include "gateway/route/authenticate.h"
#include "gateway/s3/target.h"
#include "gateway/http/request.h"
#include "gateway/index/index_store.h"
#include "ops/multipart_upload.h"
#include "ops/store_body.h"

#include <expected>
#include <optional>
#include <string_view>

namespace quorv::gw {

// authenticate (no payload: reads sign none), then require_bucket when `bucket` is given.
Task<std::expected<Caller, Response>> read_frame(const AppState& state, const Request& req,
                                                 std::optional<std::string> bucket);

struct WriteFrame {
  Caller caller;
  BucketKey target;
};

// authenticate (against `payload`; with `payload_checked_later`, a declared digest stands for
// a body that is checked as it streams), then the view's object.
Task<std::expected<WriteFrame, Response>> identify_writer(const AppState& state, const Request& req,
                                                          const RequestView& view, std::string_view payload,
                                                          bool payload_checked_later = false);

// require_bucket, then deny_tenant_write_on_managed, for the frame's bucket.
Task<std::optional<Response>> gate_write(const AppState& state, const WriteFrame& frame);

// Both of the above.
Task<std::expected<WriteFrame, Response>> write_frame(const AppState& state, const Request& req,
                                                      const RequestView& view, std::string_view payload,
                                                      bool payload_checked_later = false);

// An upload row as the upload checks read it (views into `row`, which must outlive them).
UploadLookup upload_lookup(const IndexResult<std::optional<S3MultipartUpload>>& row);

// How a write's body becomes object data, read off its headers before authentication.
struct WriteBody {
  std::optional<std::string> content_sha256;  // the x-amz-content-sha256 value
  bool streaming = false;     // aws-chunked
  // Header-signed without a declared payload hash: the signature needs the body in hand.
  bool buffered = false;
  // Header-signed with a declared digest, checked against the body as it streams.
  bool digest_later = false;
  std::string whole;          // the body, when buffered
  MemoryBudget::Hold room;    // of `whole` in the memory budget
};

// A body read whole (POST documents, bodies a signature needs in hand).
struct WholeBody {
  std::string bytes;
  MemoryBudget::Hold room;  // of `bytes` in the memory budget
};

// Reads the rest of the body into memory, at most kMaxBodyBytes, taking its room from the
// memory budget as the buffer grows with what arrived; without room within the budget's wait the
// answer is SlowDown, and the client is not read meanwhile. The room counts against the share of
// `client` (Request::client).
Task<std::expected<WholeBody, Response>> read_whole_body(const AppState& state, BodyReader& body,
                                                         std::string client);

// Reads the body first only when the signature covers its digest and the request declares none,
// and then only once the refusals that cannot depend on the body have been ruled out. Every other
// body is left to stream.
Task<std::expected<WriteBody, Response>> take_write_body(const AppState& state, Request& req);
// The decoding of an aws-chunked body, which needs the caller's signing material.
std::expected<BodyDecoding, Response> write_body_decoding(const WriteBody& body, const Request& req,
                                                          const Caller& caller);
// Stores the body in stripes. A declared digest that the streamed body does not match refuses
// the write with nothing kept; a failed stripe store is answered by write_fault under `label`.
Task<std::expected<StripedData, Response>> store_write_body(const AppState& state, Request& req, WriteBody& body,
                                                            const BodyDecoding& decoding, std::string_view label);

// A blob store failure as write_fault reads it: never an index fault.
WriteFailure blob_write_failure(const BlobsError& error);
// The same for a failed stripe store.
WriteFailure stripe_write_failure(const StripeWriteError& error);

}  // namespace quorv::gw

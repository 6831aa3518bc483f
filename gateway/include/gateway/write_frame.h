// The first steps every object write runs (who is calling, which bucket and key, whether the
// bucket is theirs and writable by them), and the error shape of a failed blob write.
#pragma once

#include "gateway/app_state.h"
#include "gateway/blobs.h"
#include "gateway/handlers.h"
#include "gateway/http.h"
#include "gateway/s3_error.h"
#include "gateway/stripe_writer.h"
#include "gateway/target.h"

#include <expected>
#include <optional>
#include <string_view>

namespace quorv::gw {

struct WriteFrame {
  handlers::Caller caller;
  BucketKey target;
};

// authenticate (against `payload`) and object_target.
Task<std::expected<WriteFrame, Response>> identify_writer(const AppState& state, const Request& req,
                                                          std::string_view payload);

// require_bucket, then deny_tenant_write_on_managed, for the frame's bucket.
Task<std::optional<Response>> gate_write(const AppState& state, const WriteFrame& frame);

// Both of the above.
Task<std::expected<WriteFrame, Response>> write_frame(const AppState& state, const Request& req,
                                                      std::string_view payload);

// A blob store failure as write_fault reads it: never an index fault.
WriteFailure blob_write_failure(const BlobsError& error);
// The same for a failed stripe store.
WriteFailure stripe_write_failure(const StripeWriteError& error);

}  // namespace quorv::gw

/*
 * Runs the steps that come before a write: authenticate the caller, work out the bucket and key,
 * then check that this caller may write there. write_frame chains identify_writer and gate_write;
 * the first refusal ends the chain and becomes the answer.
 */
#include "gateway/write_frame.h"

namespace quorv::gw {

Task<std::expected<WriteFrame, Response>> identify_writer(const AppState& state, const Request& req,
                                                          std::string_view payload) {
  auto caller = co_await handlers::authenticate(state, req.method, req.target, req.headers, payload);
  if (!caller) co_return std::unexpected(std::move(caller.error()));
  // Held in a local while object_target reads the domains through it.
  const auto domains = state.object_domains.current();
  auto target = object_target(req.header("host"), req.target, *domains);
  if (!target) co_return std::unexpected(std::move(target.error()));
  WriteFrame frame;
  frame.caller = std::move(*caller);
  frame.target = std::move(*target);
  co_return frame;
}

// An empty result lets the write go on. The bucket check runs first, so its refusal is the one
// reported when both checks would refuse.
Task<std::optional<Response>> gate_write(const AppState& state, const WriteFrame& frame) {
  if (auto refused = co_await handlers::require_bucket(state, frame.caller.project, frame.target.bucket)) {
    co_return refused;
  }
  co_return co_await handlers::deny_tenant_write_on_managed(state, frame.caller.project, frame.target.bucket,
                                                            frame.caller.auth);
}

Task<std::expected<WriteFrame, Response>> write_frame(const AppState& state, const Request& req,
                                                      std::string_view payload) {
  auto frame = co_await identify_writer(state, req, payload);
  if (!frame) co_return frame;
  if (auto refused = co_await gate_write(state, *frame)) co_return std::unexpected(std::move(*refused));
  co_return frame;
}

// Carries over only the message; the other member stays at its default.
WriteFailure blob_write_failure(const BlobsError& error) { return WriteFailure{error.message, {}}; }

WriteFailure stripe_write_failure(const StripeWriteError& error) { return WriteFailure{error.message, {}}; }

}  // namespace quorv::gw

/*
 * Takes a request from its headers to an identified caller and, for object writes, to stored
 * stripes. Reads use read_frame; writes use identify_writer and gate_write, or write_frame for
 * both. For object data, take_write_body first classifies the body from its headers,
 * write_body_decoding then needs the authenticated caller, and store_write_body consumes the body.
 * WriteBody carries that choice, with the buffered bytes and their memory hold, between those
 * steps. A step that fails hands back a ready Response for the operation to return.
 */
#include "ops/write_frame.h"

#include "base/encoding.h"
#include "gateway/route/router.h"
#include "gateway/ops/put_plan.h"

#include <algorithm>

namespace quorv::gw {

Task<std::expected<Caller, Response>> read_frame(const AppState& state, const Request& req,
                                                 std::optional<std::string> bucket) {
  // Left empty, so authenticate takes the wall clock when it needs the time.
  const std::optional<std::uint64_t> now;  // named: GCC 12
  auto caller = co_await authenticate(state, req.method, req.target, req.headers, {}, now, false, req.client);
  // A refusal and a caller with no bucket to check leave the same way: the result is passed on
  // unchanged.
  if (!caller || !bucket) co_return caller;
  if (auto refused = co_await require_bucket(state, caller->project, std::move(*bucket))) {
    co_return std::unexpected(std::move(*refused));
  }
  co_return caller;
}

// Authentication comes before the target is looked at, so a bad address is reported only to a
// caller who has been identified. No bucket lookup happens here; that is left to gate_write.
Task<std::expected<WriteFrame, Response>> identify_writer(const AppState& state, const Request& req,
                                                          const RequestView& view, std::string_view payload,
                                                          bool payload_checked_later) {
  const std::optional<std::uint64_t> now;  // named: GCC 12
  auto caller =
      co_await authenticate(state, req.method, req.target, req.headers, payload, now, payload_checked_later, req.client);
  if (!caller) co_return std::unexpected(std::move(caller.error()));
  auto target = view.object();
  if (!target) co_return std::unexpected(std::move(target.error()));
  WriteFrame frame;
  frame.caller = std::move(*caller);
  frame.target = std::move(*target);
  co_return frame;
}

// Existence is asked first, so a missing bucket answers 404 before the managed-bucket lookup is
// made. An empty result means the write may go on.
Task<std::optional<Response>> gate_write(const AppState& state, const WriteFrame& frame) {
  if (auto refused = co_await require_bucket(state, frame.caller.project, frame.target.bucket)) {
    co_return refused;
  }
  co_return co_await deny_tenant_write_on_managed(state, frame.caller.project, frame.target.bucket, frame.caller.auth);
}

Task<std::expected<WriteFrame, Response>> write_frame(const AppState& state, const Request& req,
                                                      const RequestView& view, std::string_view payload,
                                                      bool payload_checked_later) {
  auto frame = co_await identify_writer(state, req, view, payload, payload_checked_later);
  if (!frame) co_return frame;
  if (auto refused = co_await gate_write(state, *frame)) co_return std::unexpected(std::move(*refused));
  co_return frame;
}

namespace {

// A signed payload hash: 64 hexadecimal digits.
bool is_payload_digest(std::string_view v) {
  return v.size() == 64 && std::ranges::all_of(v, [](char c) { return hex_value(c) >= 0; });
}

// Words the refusal through AuthError, with the same 403 AccessDenied shape that authenticate
// gives a failed signature.
Response payload_mismatch() {
  AuthError e;
  e.kind = AuthError::Kind::PayloadHashMismatch;
  return s3_error(403, "AccessDenied", e.to_string());
}

}  // namespace

Task<std::expected<WholeBody, Response>> read_whole_body(const AppState& state, BodyReader& body,
                                                         std::string client) {
  WholeBody out;
  const auto declared = body.declared_length();
  if (declared && *declared > kMaxBodyBytes) co_return std::unexpected(payload_too_large());
  // The declared length is the client's word, not bytes received: the buffer starts small and
  // grows with what arrived (twice the size at most), its room taken before each growth.
  constexpr std::size_t kMinRoom = 64 * 1024;
  // A body declared at 10 MiB starts with a 1 MiB buffer. One declared at 10 bytes still gets 64
  // KiB, because the size computed in the loop has that floor.
  constexpr std::uint64_t kMaxUpfront = 1 << 20;
  std::size_t used = 0;
  std::size_t room = declared ? static_cast<std::size_t>(std::min(*declared + 1, kMaxUpfront)) : kMinRoom;
  while (true) {
    // Grows once less than 16 KiB is free, so reads are not cut into tiny pieces. With no declared
    // length the first size is 65536; at 50000 bytes used, 15536 are free and the next size is
    // 50000 + 65536 = 115536. From 64 KiB used onwards the size doubles what has arrived.
    if (out.bytes.size() - used < kMinRoom / 4 || out.bytes.size() == used) {
      const std::size_t size = std::max(room, used + std::max(kMinRoom, used));
      auto growing = state.memory->grow(out.room, size, client);  // named: GCC 12
      if (!co_await std::move(growing)) co_return std::unexpected(memory_busy());
      // The callback returns n without writing, which skips zero-filling the new space. Bytes
      // below `used` survive the growth; those above it are unset until a read fills them.
      out.bytes.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    }
    auto got = co_await body.read(std::span<char>(out.bytes.data() + used, out.bytes.size() - used));
    if (!got) co_return std::unexpected(body_failure(got.error()));
    if (*got == 0) break;
    // Needed besides the declared-length check, since a body may declare no length. Exactly
    // kMaxBodyBytes is still accepted.
    if (used + *got > kMaxBodyBytes) co_return std::unexpected(payload_too_large());
    used += *got;
  }
  // Cuts off the unset tail, so the string holds just the bytes received.
  out.bytes.resize(used);
  co_return out;
}

// Keeps three outcomes apart: a failed lookup becomes an error text, an absent row an empty
// optional, and a found row its bucket and key.
UploadLookup upload_lookup(const IndexResult<std::optional<S3MultipartUpload>>& row) {
  if (!row) return std::unexpected(row.error().to_string());
  if (!*row) return std::optional<UploadOwner>{};
  return UploadOwner{(*row)->bucket, (*row)->key};
}

Task<std::expected<WriteBody, Response>> take_write_body(const AppState& state, Request& req) {
  WriteBody body;
  if (auto sha = req.text_header("x-amz-content-sha256")) body.content_sha256 = std::string(*sha);
  body.streaming = payload_kind(body.content_sha256) == PayloadKind::Streaming;
  // Presigned and internal-token requests sign no payload: their bodies are never compared with a
  // digest header, so they stream whatever that header says.
  const bool signed_payload = signs_payload(state, req.target, req.headers);
  // For a header-signed request, no x-amz-content-sha256 means buffered, 64 hex digits mean
  // digest_later, and another value such as UNSIGNED-PAYLOAD sets neither flag, so the body
  // streams without a digest comparison.
  body.buffered = signed_payload && !body.content_sha256.has_value();
  body.digest_later = signed_payload && body.content_sha256 && is_payload_digest(*body.content_sha256);
  if (body.buffered) {
    // An unknown access key or a missing date is answered here, before memory is taken for the
    // body.
    if (auto refused = co_await refuse_before_body(state, req.method, req.target, req.headers, req.client)) {
      co_return std::unexpected(std::move(*refused));
    }
    auto read = co_await read_whole_body(state, *req.body, req.client);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // The bytes and their hold move together, so the budget stays charged for as long as `whole`
    // is kept.
    body.whole = std::move(read->bytes);
    body.room = std::move(read->room);
  }
  co_return body;
}

std::expected<BodyDecoding, Response> write_body_decoding(const WriteBody& body, const Request& req,
                                                          const Caller& caller) {
  BodyDecoding decoding;
  // chunked_auth stays unset for a plain body, and store_body picks its path by that field alone.
  if (!body.streaming) return decoding;
  // Presigned and internal callers carry no signing material, and the chunk decoder cannot be
  // built without it.
  if (!caller.auth) return std::unexpected(streaming_needs_signature());
  decoding.chunked_auth = caller.auth;
  decoding.content_sha256 = *body.content_sha256;
  decoding.trailer = std::string(req.text_header("x-amz-trailer").value_or(""));
  return decoding;
}

Task<std::expected<StripedData, Response>> store_write_body(const AppState& state, Request& req, WriteBody& body,
                                                            const BodyDecoding& decoding, std::string_view label) {
  std::string raw_sha256;
  // An if, not a conditional expression around the co_await: GCC 12.
  std::expected<StripedData, StripeWriteError> stored;
  if (body.buffered) {
    stored = co_await store_bytes(state.blob_store, *state.inflight, body.whole, kStripeSize, state.memory,
                                  req.client);
    // Swapping with an empty string frees the allocation, where clear() would keep the capacity;
    // only then is the budget's room given back. This runs after a failed store too.
    std::string{}.swap(body.whole);  // stored: no need to hold it while the row is written
    body.room.release();
  } else {
    // store_body hashes a plain body only when it is given somewhere to put the digest, so a body
    // with nothing to compare is not hashed for it.
    stored = co_await store_body(state.blob_store, *state.inflight, *req.body, decoding, kMaxBodyBytes,
                                 body.digest_later ? &raw_sha256 : nullptr, kStripeSize, state.memory, req.client);
  }
  if (!stored) {
    // Store is the one kind that leaves the switch, to be answered by write_fault under the
    // operation's label; the others have answers of their own.
    switch (stored.error().kind) {
      case StripeWriteError::Kind::TooLarge:
        co_return std::unexpected(payload_too_large());
      case StripeWriteError::Kind::Unreadable:
        co_return std::unexpected(unreadable_body());
      case StripeWriteError::Kind::Decode:
        co_return std::unexpected(s3_error(403, "AccessDenied", stored.error().message));
      case StripeWriteError::Kind::Incomplete:
        co_return std::unexpected(s3_error(400, "IncompleteBody", stored.error().message));
      case StripeWriteError::Kind::Busy:
        co_return std::unexpected(memory_busy());
      case StripeWriteError::Kind::Store:
        break;
    }
    co_return std::unexpected(write_fault(stripe_write_failure(stored.error()), label));
  }
  // The digest is known only after the last byte, when the stripes are already stored, so their
  // registration is settled before the write is refused.
  if (body.digest_later && raw_sha256 != *body.content_sha256) {
    stored->registration.settle();
    co_return std::unexpected(payload_mismatch());
  }
  co_return std::move(*stored);
}

WriteFailure blob_write_failure(const BlobsError& error) { return WriteFailure{error.message, {}}; }

WriteFailure stripe_write_failure(const StripeWriteError& error) { return WriteFailure{error.message, {}}; }

}  // namespace quorv::gw

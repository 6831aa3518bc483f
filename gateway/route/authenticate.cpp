/*
 * Works out who sent a request and for which project, then whether that project may use a bucket,
 * answering refusals as S3 error responses. authenticate tries three forms in a fixed order: a
 * presigned query, a matching internal token, and a signed Authorization header. Secrets come from
 * the key resolver, except that the platform's own presigned key uses the internal token.
 * signs_payload and refuse_before_body follow the same order, so a caller can decide about the
 * body before the full check. The bucket checks run afterwards, on the project that authentication
 * yielded.
 */
#include "gateway/route/authenticate.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/log.h"
#include "s3/errors.h"
#include "gateway/s3/target.h"

#include <chrono>

namespace quorv::gw {
namespace {

constexpr std::string_view kTarget = "quorv_s3::handlers";

Response denied(std::string_view message) { return s3_error(403, "AccessDenied", message); }

Response missing_date() { return denied(AuthError{AuthError::Kind::MissingDate, {}}.to_string()); }

// Outside any coroutine body, for GCC 12.
SignedRequest request_view(std::string_view method, std::string_view target, const HeaderList& headers,
                           std::string_view body, bool payload_checked_later = false) {
  SignedRequest view;
  view.payload_checked_later = payload_checked_later;
  view.method = method;
  view.path = target_path(target);
  view.query = target_query(target);
  view.header = lookup_in(headers);
  view.body = body;
  return view;
}

// The lookup owns both strings and knows a single key; for a different one it returns nothing. The
// secret has to be resolved beforehand, because this plain callable cannot await the resolver.
sigv4::SecretLookup secret_for(std::string access_key, std::string secret) {
  return [access_key = std::move(access_key),
          secret = std::move(secret)](std::string_view key) -> std::optional<std::string> {
    if (key == access_key) return secret;
    return std::nullopt;
  };
}

std::uint64_t wall_clock_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 reads as 0; casting -1 to unsigned would give 18446744073709551615, a
  // time in the far future.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// An empty `auth` marks a presigned or internal caller. write_body_decoding relies on this to
// refuse an aws-chunked body from one, as there is no signing material to check its chunks with.
Caller make_caller(std::optional<Authenticated> auth, std::string project) {
  Caller c;
  c.auth = std::move(auth);
  c.project = std::move(project);
  return c;
}

bool internal_token_matches(const AppState& state, const HeaderList& headers) {
  const auto given = first_usable_header(headers, "x-quorv-internal");
  // With no token configured nothing a client sends can match, so the internal path is closed.
  if (!given || !state.internal_token) return false;
  // constant_time_equal's time depends on the lengths only.
  return given->size() == state.internal_token->size() &&
         constant_time_equal(*given, *state.internal_token);
}

// Finds the secret and the project first, then verifies the signature. The project is handed out
// only after verification has passed.
Task<std::expected<Caller, Response>> presigned(const AppState& state, const SignedRequest& view,
                                                std::uint64_t now, std::string_view client) {
  const auto access_key = sigv4::presigned_access_key(view.query);
  if (!access_key) co_return std::unexpected(denied("malformed presigned credential"));

  std::string secret;
  std::string project;
  // The platform's key is not in the key resolver: its secret is the internal token, and the query
  // has to name the project acted for. For other keys the resolver supplies both.
  if (*access_key == kPlatformAccessKey) {
    // Refused outright, so that no signature is checked against a secret that is not configured.
    if (!state.internal_token) co_return std::unexpected(denied("presigned access not enabled"));
    auto named = query_value(view.query, "X-Quorv-Project");
    if (!named) co_return std::unexpected(denied("presigned request missing project"));
    secret = *state.internal_token;
    project = std::move(*named);
  } else {
    std::string asker(client);  // named: GCC 12
    auto resolved = co_await state.key_resolver->resolve(*access_key, std::move(asker));
    if (!resolved) co_return std::unexpected(key_lookup_fault(resolved.error()));
    secret = std::move(resolved->secret);
    project = std::move(resolved->project);
  }
  const sigv4::SecretLookup lookup = secret_for(*access_key, std::move(secret));
  auto verified = sigv4::verify_presigned(view, now, lookup);
  if (!verified) co_return std::unexpected(denied(verified.error().to_string()));
  co_return make_caller(std::nullopt, std::move(project));
}

// The internal token's caller, when the token matches: the project it names.
std::optional<std::expected<Caller, Response>> internal_caller(const AppState& state, const HeaderList& headers) {
  // An empty result means "not an internal request" and lets authenticate go on to the
  // Authorization header; an error inside the result is a final refusal.
  if (!internal_token_matches(state, headers)) return std::nullopt;
  const auto project = first_usable_header(headers, "x-quorv-project");
  // Once the token has matched, a missing or empty project is an error and does not fall back to
  // header signing.
  if (!project || project->empty()) return std::unexpected(denied("internal request missing project"));
  return make_caller(std::nullopt, std::string(*project));
}

// Keeps the access key beside what it resolved to, since verifying the signature takes both the
// key and its secret.
struct SigningKey {
  std::string access_key;
  ResolvedKey resolved;
};

// The header-signed steps that need no body: the Authorization header, its access key and that
// key's secret.
Task<std::expected<SigningKey, Response>> header_key(const AppState& state, const HeaderList& headers,
                                                     std::string_view client) {
  // Shared by header_signed and refuse_before_body, so the early check and the full one give the
  // same refusals in the same order.
  const auto authorization = first_usable_header(headers, "authorization");
  if (!authorization) co_return std::unexpected(denied("missing Authorization header"));
  auto access_key = sigv4::access_key_of(*authorization);
  if (!access_key) co_return std::unexpected(denied("malformed Authorization header"));
  std::string asker(client);  // named: GCC 12
  auto resolved = co_await state.key_resolver->resolve(*access_key, std::move(asker));
  if (!resolved) co_return std::unexpected(key_lookup_fault(resolved.error()));
  SigningKey key;
  key.access_key = std::move(*access_key);
  key.resolved = std::move(*resolved);
  co_return key;
}

Task<std::expected<Caller, Response>> header_signed(const AppState& state, const SignedRequest& view,
                                                    const HeaderList& headers, std::string_view client) {
  auto key = co_await header_key(state, headers, client);
  if (!key) co_return std::unexpected(std::move(key.error()));
  // A success yields the signing material, which the caller keeps in `auth` for decoding an
  // aws-chunked body later.
  auto verified = sigv4::verify(view, key->access_key, key->resolved.secret);
  if (!verified) co_return std::unexpected(denied(verified.error().to_string()));
  co_return make_caller(std::move(*verified), std::move(key->resolved.project));
}

}  // namespace

Response key_lookup_fault(const KeyLookupError& error) {
  // Only a key known to be missing gets the 403. Other failures say nothing about the key, so the
  // client is told to retry and not that its credentials are wrong.
  if (error.kind == KeyLookupError::Kind::Missing) {
    return s3_error(403, "InvalidAccessKeyId", "unknown access key");
  }
  // A refusal at the cap is logged once per spell by the cap, not once per request.
  if (error.kind == KeyLookupError::Kind::Unavailable)
    log::warn(kTarget, "cannot verify an access key right now", {{"detail", error.message}});
  return slow_down("cannot verify the access key right now; retry");
}

// `what` and the error's own message go to the log, and only `answer` reaches the client. A busy
// lookup is answered before the log line, so a burst of them does not fill the log.
Response bucket_lookup_fault(const BucketError& error, std::string_view what, std::string_view answer) {
  if (error.busy) return bucket_lookup_busy();
  log::error(kTarget, what, {{"error", error.message}});
  return s3_error(500, "InternalError", answer);
}

Task<std::expected<Caller, Response>> authenticate(const AppState& state, std::string_view method,
                                                   std::string_view target, const HeaderList& headers,
                                                   std::string_view body,
                                                   std::optional<std::uint64_t> now,
                                                   bool payload_checked_later, std::string_view client) {
  const std::string_view query = target_query(target);
  if (sigv4::is_presigned(query)) {
    // Presigned requests sign no payload; the query alone decides, whatever the headers say.
    const SignedRequest view = request_view(method, target, headers, {});
    // A time passed in replaces the clock, which is read only when none is given.
    co_return co_await presigned(state, view, now ? *now : wall_clock_seconds(), client);
  }
  // Tried before the signature: a request with both a matching token and an Authorization header
  // counts as internal, and its signature is not looked at.
  if (auto internal = internal_caller(state, headers)) co_return std::move(*internal);
  const SignedRequest view = request_view(method, target, headers, body, payload_checked_later);
  co_return co_await header_signed(state, view, headers, client);
}

// Has to agree with the order in authenticate. If the two differed, a body could be streamed
// although its signature needs it in hand, or buffered for nothing.
bool signs_payload(const AppState& state, std::string_view target, const HeaderList& headers) {
  return !sigv4::is_presigned(target_query(target)) && !internal_token_matches(state, headers);
}

// Runs the checks that can be made without the body. An empty result does not admit a
// header-signed request: authenticate must still run with the body to verify the signature.
Task<std::optional<Response>> refuse_before_body(const AppState& state, std::string_view method,
                                                 std::string_view target, const HeaderList& headers,
                                                 std::string_view client) {
  // A presigned request signs no payload, so its check can be completed here, signature included.
  if (sigv4::is_presigned(target_query(target))) {
    const std::optional<std::uint64_t> now;  // named: GCC 12
    auto caller = co_await authenticate(state, method, target, headers, {}, now, false, client);
    if (!caller) co_return std::move(caller.error());
    co_return std::nullopt;
  }
  if (auto internal = internal_caller(state, headers)) {
    if (!*internal) co_return std::move(internal->error());
    co_return std::nullopt;
  }
  auto key = co_await header_key(state, headers, client);
  if (!key) co_return std::move(key.error());
  // The date is the last thing a header signature needs that can be checked without the body, so
  // its absence is answered before the body is read.
  if (!first_usable_header(headers, "x-amz-date")) co_return missing_date();
  co_return std::nullopt;
}

// A lookup that fails is kept apart from a bucket that is absent: the first is a busy answer or a
// 500, and only a definite "no" gives 404 NoSuchBucket.
Task<std::optional<Response>> require_bucket(const AppState& state, std::string project,
                                             std::string bucket) {
  auto exists = co_await state.bucket_resolver->exists(std::move(project), std::move(bucket));
  if (!exists) co_return bucket_lookup_fault(exists.error(), "bucket resolution failed", "bucket resolution failed");
  if (!*exists) co_return s3_error(404, "NoSuchBucket", "the specified bucket does not exist");
  co_return std::nullopt;
}

Task<std::optional<Response>> deny_tenant_write_on_managed(const AppState& state, std::string project,
                                                           std::string bucket,
                                                           const std::optional<Authenticated>& auth) {
  if (!auth) co_return std::nullopt;
  auto managed = co_await state.bucket_resolver->is_managed(std::move(project), std::move(bucket));
  // When the lookup fails the write is refused with a fault, since it is then unknown whether the
  // bucket is managed.
  if (!managed) {
    co_return bucket_lookup_fault(managed.error(), "managed-bucket resolution failed", "bucket resolution failed");
  }
  if (*managed) {
    co_return denied(
        "this bucket is written only by the platform and is read-only for tenant credentials");
  }
  co_return std::nullopt;
}

}  // namespace quorv::gw

// The request frame every S3 operation runs: who sent the request (presigned query, internal token
// or signed Authorization header), whether its bucket exists in the acting project, and whether a
// tenant may write it. Each refusal is a complete answer the operation returns unchanged.
#pragma once

#include "gateway/cplane/keys.h"
#include "gateway/route/app_state.h"
#include "gateway/s3/sigv4.h"
#include "gateway/http/request.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorv::gw {

// The platform's presigned access key; its secret is the internal token.
inline constexpr std::string_view kPlatformAccessKey = "QUORVCPLANEINTERNAL";

struct Caller {
  std::optional<Authenticated> auth;  // only for a request signed in its Authorization header
  std::string project;                // the acting project
};

// `body` is what the payload hash is checked against (empty for presigned requests, which sign no
// payload). `now` is Unix seconds, for presigned expiry; none reads the wall clock. With
// `payload_checked_later` a declared x-amz-content-sha256 digest is trusted for the signature and
// the caller compares the streamed body with it before recording anything. `client` is
// Request::client: whose share of the cap on control-plane calls a key lookup counts against.
Task<std::expected<Caller, Response>> authenticate(const AppState& state, std::string_view method,
                                                   std::string_view target, const HeaderList& headers,
                                                   std::string_view body,
                                                   std::optional<std::uint64_t> now = std::nullopt,
                                                   bool payload_checked_later = false,
                                                   std::string_view client = {});

// Whether authenticate() will take the request's Authorization header path, the only one whose
// signature covers the body: a presigned query or a matching internal token never signs it.
bool signs_payload(const AppState& state, std::string_view target, const HeaderList& headers);

// The refusals of authenticate() that cannot depend on the body, for an operation about to read a
// body before it authenticates: a presigned request's whole check, the internal token's, and for
// a signed Authorization header everything before the payload hash (the header, its access key and
// that key's lookup, x-amz-date). None when the body may still decide.
Task<std::optional<Response>> refuse_before_body(const AppState& state, std::string_view method,
                                                 std::string_view target, const HeaderList& headers,
                                                 std::string_view client = {});

// 403 for a key that does not exist, else 503 SlowDown (logged when the control plane failed; a
// refusal at the cap on control-plane calls is logged by the cap).
Response key_lookup_fault(const KeyLookupError& error);

// The answer to a bucket question the control plane did not answer: 503 SlowDown when the cap on
// control-plane calls refused it (logged by the cap), else `what` logged and 500 `answer`.
Response bucket_lookup_fault(const BucketError& error, std::string_view what, std::string_view answer);

// None when the bucket is in the project's list; otherwise the answer (404; 500 when the control
// plane cannot say; 503 SlowDown when the cap on control-plane calls refused the lookup).
Task<std::optional<Response>> require_bucket(const AppState& state, std::string project,
                                             std::string bucket);

// None unless a tenant's own signed credentials try to change a bucket only the platform writes.
Task<std::optional<Response>> deny_tenant_write_on_managed(const AppState& state, std::string project,
                                                           std::string bucket,
                                                           const std::optional<Authenticated>& auth);

}  // namespace quorv::gw

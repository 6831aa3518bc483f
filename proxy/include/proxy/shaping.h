// Shaping a tenant's request for the provider: where its bucket and key are, how a copy source
// is named at the provider, which signed headers travel on, and what body goes out with which
// declared length. Also the bucket listing the proxy answers itself. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proxy/body_stream.h"
#include "proxy/catalog.h"
#include "proxy/errors.h"
#include "proxy/ops.h"
#include "proxy/sigv4.h"

namespace quorv::proxy {

struct Target {
  std::string bucket;  // empty: the request names no bucket
  std::string key;

  friend bool operator==(const Target&, const Target&) = default;
};

// A path-style path, still percent-encoded, split after its leading slashes at the first "/".
// Nothing is decoded: the key goes to the provider in the form the tenant sent it.
Target split_target(std::string_view path);

// The x-amz-copy-source value for the provider: "/{physical}/{key}", the version query dropped.
// The source bucket must be one of `key_buckets`, be in the catalog and live at the target's
// backend; the source key must have no dot segment (`has_dot_segment`).
std::expected<std::string, S3Error> translate_copy_source(std::string_view value,
                                                          std::span<const std::string> key_buckets,
                                                          const BucketRef& target, const Catalog& catalog);

// Whether `key`, as the tenant sent it, names a "." or ".." path segment once decoded as a
// provider decodes a path: raw dots, percent-encoded dots ("%2e", either case) and segments that
// an encoded slash ("%2F") makes all count. Every bucket of a backend is signed with the same
// credential, so a provider that resolves such a segment would serve another tenant's bucket.
bool has_dot_segment(std::string_view key);

// The answer to a request whose object key has such a segment; `resource` as the error names it.
S3Error dot_segment_refusal(std::string resource);

// Whether a header the tenant signed may be sent to the provider; names as signed (lower case).
bool is_forwardable(std::string_view name);

struct OutboundBody {
  enum class Kind : std::uint8_t { None, Plain, Verified, Deframed };
  Kind kind = Kind::None;
  BoxedStream stream;                   // null for None
  std::optional<std::uint64_t> length;  // the content-length to declare, if any
};

// The body that goes out for this request, never buffered: the tenant's body as it is, through
// the digest check, or deframed from aws-chunked. A request without a body sends none, and the
// incoming body is dropped unread; so is it on failure.
std::expected<OutboundBody, S3Error> build_body(BoxedStream incoming, const Authenticated& auth,
                                                const HeaderLookup& header, Operation op,
                                                bool backend_verifies_payload_hash);

// ListAllMyBucketsResult of the catalog buckets that `key` may use, in the catalog's order.
BufferedResponse list_buckets(const TextMap<BucketRef>& buckets, const TenantKey& key);

}  // namespace quorv::proxy

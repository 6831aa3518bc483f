// Shaping a tenant's request for the provider: where its bucket and key are, how a copy source
// is named at the provider, which signed headers travel on, and what body goes out with which
// declared length. Also the bucket listing the proxy answers itself. Nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/memory_budget.h"
#include "proxy/body_stream.h"
#include "proxy/catalog.h"
#include "proxy/chunked.h"
#include "proxy/errors.h"
#include "proxy/names.h"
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

// The gateway's limit on a request body, which proxied bodies keep too.
inline constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{1} << 28;

// Whether a header the tenant signed may be sent to the provider; names as signed (lower case).
bool is_forwardable(std::string_view name);

class DeframedBody;

struct OutboundBody {
  enum class Kind : std::uint8_t { None, Plain, Verified, Deframed };
  Kind kind = Kind::None;
  BoxedStream stream;                   // null for None
  std::optional<std::uint64_t> length;  // the content-length to declare, if any
  DeframedBody* deframed = nullptr;     // `stream`, when Deframed
};

// An aws-chunked body on its way out, which remembers when the tenant's framing was at fault: the
// upload is then cut short, and the tenant is owed a 4xx answer, not whatever the provider made
// of the cut.
class DeframedBody final : public ByteStream {
 public:
  explicit DeframedBody(std::unique_ptr<DeframeStream> inner);
  Task<StreamItem> next() override;
  // Reads the first frame's header, so that a fault there is answered before the provider is
  // contacted. Call once, before next().
  Task<std::optional<S3Error>> check_first_frame();
  // Filled when the stream fails on the tenant's framing; outlives the stream.
  std::shared_ptr<const std::optional<S3Error>> fault() const { return fault_; }

 private:
  std::unique_ptr<DeframeStream> inner_;
  std::shared_ptr<std::optional<S3Error>> fault_;
};

// The tenant's answer for an aws-chunked body that failed to decode; nothing for a failure to
// read the body at all.
std::optional<S3Error> chunk_error_to_s3(const ChunkError& e);

// The body that goes out for this request, never buffered: the tenant's body as it is, through
// the digest check, or deframed from aws-chunked. A request without a body sends none, and the
// incoming body is dropped unread; so is it on failure. A declared length past kMaxBodyBytes is
// 413 EntityTooLarge. `budget`: where a signed aws-chunked frame, held whole until checked, takes
// its room, counted against the share of `client` (deframe).
std::expected<OutboundBody, S3Error> build_body(BoxedStream incoming, const Authenticated& auth,
                                                const HeaderLookup& header, Operation op,
                                                bool backend_verifies_payload_hash,
                                                std::shared_ptr<MemoryBudget> budget = nullptr,
                                                std::string client = {});

// ListAllMyBucketsResult of the catalog buckets that `key` may use, in the catalog's order.
BufferedResponse list_buckets(const TextMap<BucketRef>& buckets, const TenantKey& key);

}  // namespace quorv::proxy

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

// The same test on a name already decoded (a DeleteObjects key, a query value). Segments end at
// "/" and at "\" (a provider on another file system splits there), and a segment is read up to
// its first ";" (servers that take ";" for path parameters read "..;x" as "..").
bool names_dot_segment(std::string_view decoded);

// The answer to a request whose object key has such a segment; `resource` as the error names it.
S3Error dot_segment_refusal(std::string resource);

// Every name the tenant sent that a provider may read as a path, checked before anything is
// signed: the key as the path carries it (bytes a URI may hold, well-formed escapes, no NUL once
// decoded, no dot segment) and the query values that name an object or an upload (no dot
// segment; an upload or version id also holds no "/" or "\"). 400 InvalidURI, InvalidArgument
// or InvalidRequest, with `resource`.
std::expected<void, S3Error> check_names(std::string_view raw_key, std::string_view query, std::string_view resource);

// Every Key element of a DeleteObjects document, entity references and CDATA decoded as the
// provider decodes them, checked as an object key; a document that cannot be read so, or that
// carries a document type, is refused with 400 MalformedXML.
std::expected<void, S3Error> check_delete_keys(std::string_view document, std::string_view resource);

// The gateway's limit on a request body, which proxied bodies keep too.
inline constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{1} << 28;
// The largest DeleteObjects document read for its keys (a thousand keys of 1 KiB, with room for
// their escapes).
inline constexpr std::size_t kMaxDeleteDocument = std::size_t{2} << 20;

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
// its room.
std::expected<OutboundBody, S3Error> build_body(BoxedStream incoming, const Authenticated& auth,
                                                const HeaderLookup& header, Operation op,
                                                bool backend_verifies_payload_hash,
                                                std::shared_ptr<MemoryBudget> budget = nullptr);

// ListAllMyBucketsResult of the catalog buckets that `key` may use, in the catalog's order.
BufferedResponse list_buckets(const TextMap<BucketRef>& buckets, const TenantKey& key);

}  // namespace quorv::proxy

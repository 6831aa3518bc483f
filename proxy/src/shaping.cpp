/*
 * Shapes requests on their way to a provider, and answers bucket listings without one. It splits
 * paths into bucket and key, maps a copy source to its physical bucket, selects which headers may
 * be forwarded, and picks how the body is sent: deframed, hash-verified, plain or absent. While a
 * deframed body is read, its chunk errors are translated to S3 errors and kept in a shared slot,
 * because the stream's own error type cannot carry them. Requests that break a rule are refused
 * with an S3Error before any body byte is read here.
 */
#include "proxy/shaping.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <unordered_set>

#include "base/decimal.h"
#include "base/encoding.h"
#include "proxy/bodyhash.h"
#include "proxy/chunked.h"

namespace quorv::proxy {

namespace {

constexpr std::array<std::string_view, 15> kForwardable = {
    "range",
    "expires",
    "if-match",
    "content-md5",
    "content-type",
    "cache-control",
    "if-none-match",
    "content-language",
    "if-modified-since",
    "content-disposition",
    "if-unmodified-since",
    "x-amz-storage-class",
    "x-amz-copy-source-range",
    "x-amz-copy-source-if-match",
    "x-amz-copy-source-if-none-match",
};

// A string of nothing but slashes becomes empty.
std::string_view skip_slashes(std::string_view s) {
  const std::size_t first = s.find_first_not_of('/');
  return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

// The header lookup already refuses values with bytes other than tab and visible ASCII.
std::optional<std::uint64_t> number_header(const HeaderLookup& header, std::string_view name) {
  // A missing header and one that does not parse both come back as nullopt, so callers treat a
  // garbled number as absent.
  const auto value = header(name);
  return value ? parse_u64_decimal(*value) : std::nullopt;
}

bool carries_body(Operation op) {
  return op == Operation::PutObject || op == Operation::DeleteObjects || op == Operation::UploadPart ||
         op == Operation::CompleteMultipartUpload;
}

bool declares_empty(Operation op) {
  return op == Operation::CopyObject || op == Operation::CreateMultipartUpload || op == Operation::UploadPartCopy;
}

}  // namespace

// Leading slashes are dropped, but those after the bucket belong to the key: /photos//a/b gives
// photos and /a/b. A path without a second part, such as /photos, gives an empty key.
Target split_target(std::string_view path) {
  const std::string_view rest = skip_slashes(path);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Target{std::string(rest), {}};
  return Target{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

std::expected<std::string, S3Error> translate_copy_source(std::string_view value,
                                                          std::span<const std::string> key_buckets,
                                                          const BucketRef& target, const Catalog& catalog) {
  const std::string_view rest = skip_slashes(value);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos)
    return std::unexpected(S3Error(400, "InvalidRequest", "x-amz-copy-source must name a bucket and a key"));
  const std::string_view bucket = rest.substr(0, slash);
  std::string_view key = rest.substr(slash + 1);
  // Cuts off a query, so a.txt?x=1 becomes a.txt; without a question mark find returns npos and
  // the whole key is kept.
  key = key.substr(0, key.find('?'));
  // The key's own bucket list is tested before the catalog, so a caller gets the same denial for a
  // foreign bucket whether or not it exists.
  if (std::find(key_buckets.begin(), key_buckets.end(), bucket) == key_buckets.end())
    return std::unexpected(S3Error::access_denied("this access key is not authorised for the copy source bucket"));
  const BucketRef* source = catalog.bucket(bucket);
  if (!source) return std::unexpected(S3Error::no_such_bucket(bucket));
  // The same pointer is enough; distinct objects must both be present and have equal ids. The
  // provider performs the copy itself, so it has to hold both buckets.
  const bool same_backend = source->backend == target.backend ||
                            (source->backend && target.backend && source->backend->id == target.backend->id);
  if (!same_backend)
    return std::unexpected(
        S3Error(400, "InvalidRequest", "a copy cannot span storage backends; copy through the client instead"));
  // The key is about to be joined behind the physical bucket, where a segment such as .. could
  // lead into another bucket.
  if (has_dot_segment(key)) return std::unexpected(dot_segment_refusal({}));
  // If photos maps to prod-7, then photos/a.txt becomes /prod-7/a.txt.
  return fmt::format("/{}/{}", source->physical_name, key);
}

// The comparison is exact, so name must already be lower case.
bool is_forwardable(std::string_view name) {
  return name.starts_with("x-amz-meta-") || name.starts_with("x-amz-checksum-") ||
         std::find(kForwardable.begin(), kForwardable.end(), name) != kForwardable.end();
}

// The fault slot is shared, so whoever holds a copy of the pointer can still read it after this
// body has been destroyed.
DeframedBody::DeframedBody(std::unique_ptr<DeframeStream> inner)
    : inner_(std::move(inner)), fault_(std::make_shared<std::optional<S3Error>>()) {}

Task<StreamItem> DeframedBody::next() {
  StreamItem item = co_await inner_->next();
  // Records a fault only when the deframer itself has an error to report; the failed item is
  // passed on unchanged in either case.
  if (!item && inner_->error()) *fault_ = chunk_error_to_s3(*inner_->error());
  co_return item;
}

// Opens the deframer ahead of the first next(), so a bad first frame can be answered with an
// S3Error instead of showing up as a stream that breaks midway.
Task<std::optional<S3Error>> DeframedBody::check_first_frame() {
  if (auto opened = co_await inner_->open(); !opened) {
    *fault_ = chunk_error_to_s3(opened.error());
    co_return *fault_;
  }
  co_return std::nullopt;
}

std::optional<S3Error> chunk_error_to_s3(const ChunkError& e) {
  switch (e.kind) {
    case ChunkErrorKind::ChunkTooLarge:
      return S3Error(413, "EntityTooLarge", to_string(e));
    case ChunkErrorKind::SignatureMismatch:
      return S3Error(403, "SignatureDoesNotMatch", to_string(e));
    case ChunkErrorKind::Malformed:
      return S3Error(400, "InvalidRequest", to_string(e));
    case ChunkErrorKind::Truncated:
    case ChunkErrorKind::LengthMismatch:
      return S3Error(400, "IncompleteBody", to_string(e));
    case ChunkErrorKind::NoRoom:
      return S3Error(503, "SlowDown", "the gateway is short of memory; retry");
    // A failure of the stream beneath the deframer is not the client's doing and has no S3 error
    // here, so the result is nullopt.
    case ChunkErrorKind::Upstream:
      break;
  }
  return std::nullopt;
}

// Picks the outbound body and the length to declare for it. The order matters: chunked payloads
// are handled first, as their length comes from another header, then non-empty bodies, then
// missing or zero lengths.
std::expected<OutboundBody, S3Error> build_body(BoxedStream incoming, const Authenticated& auth,
                                                const HeaderLookup& header, Operation op,
                                                bool backend_verifies_payload_hash,
                                                std::shared_ptr<MemoryBudget> budget, std::string client) {
  using Hash = PayloadHash::Kind;
  const auto too_large = [](std::uint64_t declared) {
    return std::unexpected(S3Error(
        413, "EntityTooLarge",
        fmt::format("a request body of {} bytes exceeds the {}-byte limit", declared, kMaxBodyBytes)));
  };
  const Hash kind = auth.payload_hash.kind;
  const auto length = number_header(header, "content-length");
  // Applies to chunked bodies too, where this length counts the framing as well as the data; the
  // decoded length gets its own check below.
  if (length && *length > kMaxBodyBytes) return too_large(*length);
  if (kind == Hash::StreamingSigned || kind == Hash::StreamingUnsignedTrailer) {
    const auto decoded = number_header(header, "x-amz-decoded-content-length");
    if (!decoded)
      return std::unexpected(
          S3Error(400, "InvalidRequest", "an aws-chunked body requires x-amz-decoded-content-length"));
    if (*decoded > kMaxBodyBytes) return too_large(*decoded);
    // The length sent on is the decoded one, since the chunk framing is removed on the way
    // through.
    auto body = std::make_unique<DeframedBody>(deframe(std::move(incoming), auth, *decoded, std::move(budget), std::move(client)));
    // Taken before body is moved into the result. The object itself does not move, so the pointer
    // holds for as long as the result's stream does.
    DeframedBody* deframed = body.get();
    return OutboundBody{OutboundBody::Kind::Deframed, std::move(body), *decoded, deframed};
  }
  if (length && *length > 0) {
    // When the backend won't check the signed SHA-256, the stream is wrapped to check it here;
    // otherwise the bytes pass through unwrapped.
    if (kind == Hash::Sha256 && !backend_verifies_payload_hash)
      return OutboundBody{OutboundBody::Kind::Verified, verifying(std::move(incoming), auth.payload_hash.sha256),
                          *length};
    return OutboundBody{OutboundBody::Kind::Plain, std::move(incoming), *length};
  }
  // Only an absent length is refused; a declared 0 goes on to the empty-body case.
  if (!length && carries_body(op))
    return std::unexpected(S3Error(411, "MissingContentLength", "a request with a body must declare Content-Length"));
  // Providers answer 411 to a body operation that declares no length, so an empty upload
  // declares 0 rather than nothing.
  if (carries_body(op) || declares_empty(op)) return OutboundBody{OutboundBody::Kind::None, nullptr, 0};
  // Left for operations in neither group, with a length that is absent or 0.
  return OutboundBody{};
}

BufferedResponse list_buckets(const TextMap<BucketRef>& buckets, const TenantKey& key) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListAllMyBucketsResult><Owner><ID>quorv</ID>"
      "<DisplayName>quorv</DisplayName></Owner><Buckets>";
  // Holds views into key.buckets, which outlives the set.
  const std::unordered_set<std::string_view> allowed(key.buckets.begin(), key.buckets.end());
  for (const auto& [name, bucket] : buckets) {
    // A bucket is listed only if it is both configured and granted to the key; granted names
    // without a configured bucket are skipped silently.
    if (!allowed.contains(name)) continue;
    fmt::format_to(std::back_inserter(body),
                   "<Bucket><Name>{}</Name><CreationDate>1970-01-01T00:00:00.000Z</CreationDate></Bucket>",
                   xml_escape(name));
  }
  body += "</Buckets></ListAllMyBucketsResult>";
  BufferedResponse r;
  r.body = std::move(body);
  r.headers.emplace_back("content-type", "application/xml");
  r.headers.emplace_back("x-amz-request-id", mint_request_id());
  return r;
}

}  // namespace quorv::proxy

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
#include "proxy/xml_pull.h"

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

std::string_view skip_slashes(std::string_view s) {
  const std::size_t first = s.find_first_not_of('/');
  return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

// The header lookup already refuses values with bytes other than tab and visible ASCII.
std::optional<std::uint64_t> number_header(const HeaderLookup& header, std::string_view name) {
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

// Query parameters whose values name an upload or an object version: ids, never paths.
constexpr std::array<std::string_view, 4> kIdParams = {"uploadId", "upload-id-marker", "versionId",
                                                       "version-id-marker"};
// Query parameters whose values name objects, as keys do.
constexpr std::array<std::string_view, 4> kKeyParams = {"prefix", "marker", "start-after", "key-marker"};

// Names compared without regard to case: a provider may match them so.
template <std::size_t N>
bool names_any(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return iequals_ascii(n, name); });
}

// Bytes a URI's path (or, with `query`, its query) may hold as they stand: unreserved and
// sub-delimiter characters, ":", "@", "/", escapes of two hex digits, and "?" in a query.
bool uri_text(std::string_view text, bool query) {
  static constexpr std::string_view kMarks = "-._~!$&'()*+,;=:@/";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || hex_value(text[i + 1]) < 0 || hex_value(text[i + 2]) < 0) return false;
      i += 2;
      continue;
    }
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kMarks.find(c) != std::string_view::npos || (query && c == '?')) continue;
    return false;
  }
  return true;
}

}  // namespace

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
  key = key.substr(0, key.find('?'));
  if (std::find(key_buckets.begin(), key_buckets.end(), bucket) == key_buckets.end())
    return std::unexpected(S3Error::access_denied("this access key is not authorised for the copy source bucket"));
  const BucketRef* source = catalog.bucket(bucket);
  if (!source) return std::unexpected(S3Error::no_such_bucket(bucket));
  const bool same_backend = source->backend == target.backend ||
                            (source->backend && target.backend && source->backend->id == target.backend->id);
  if (!same_backend)
    return std::unexpected(
        S3Error(400, "InvalidRequest", "a copy cannot span storage backends; copy through the client instead"));
  if (has_dot_segment(key)) return std::unexpected(dot_segment_refusal({}));
  return fmt::format("/{}/{}", source->physical_name, key);
}

bool has_dot_segment(std::string_view key) { return names_dot_segment(percent_decode(key)); }

bool names_dot_segment(std::string_view decoded) {
  for (std::size_t from = 0; from <= decoded.size();) {
    const std::size_t end = std::min(decoded.find_first_of("/\\", from), decoded.size());
    std::string_view segment = decoded.substr(from, end - from);
    segment = segment.substr(0, segment.find(';'));
    if (segment == "." || segment == "..") return true;
    from = end + 1;
  }
  return false;
}

S3Error dot_segment_refusal(std::string resource) {
  S3Error e(400, "InvalidRequest", "an object key with a '.' or '..' path segment is not supported by this endpoint");
  e.resource = std::move(resource);
  return e;
}

std::expected<void, S3Error> check_names(std::string_view raw_key, std::string_view query, std::string_view resource) {
  const auto refused = [&](std::uint16_t status, std::string code, std::string message) {
    S3Error e(status, std::move(code), std::move(message));
    e.resource = std::string(resource);
    return std::unexpected(std::move(e));
  };
  // The provider's URL is built from these texts as they stand: what a URI cannot hold would
  // fail there, as the provider's fault.
  if (!uri_text(raw_key, false) || !uri_text(query, true))
    return refused(400, "InvalidURI", "Couldn't parse the specified URI.");
  const std::string key = percent_decode(raw_key);
  if (key.find('\0') != std::string::npos)
    return refused(400, "InvalidArgument", "object key must not contain a NUL byte");
  if (names_dot_segment(key)) return std::unexpected(dot_segment_refusal(std::string(resource)));
  for (std::size_t from = 0; from <= query.size();) {
    const std::size_t amp = std::min(query.find('&', from), query.size());
    const std::string_view piece = query.substr(from, amp - from);
    from = amp + 1;
    const std::size_t eq = piece.find('=');
    const std::string name = percent_decode(piece.substr(0, eq));
    if (eq == std::string_view::npos) continue;
    const std::string value = percent_decode(piece.substr(eq + 1));
    const bool id = names_any(name, kIdParams);
    if (!id && !names_any(name, kKeyParams)) continue;
    if (value.find('\0') != std::string::npos)
      return refused(400, "InvalidArgument", fmt::format("{} must not contain a NUL byte", name));
    if (names_dot_segment(value) || (id && value.find_first_of("/\\") != std::string::npos))
      return refused(400, "InvalidRequest",
                     fmt::format("a {} with '/', '\\' or a '.' or '..' path segment is not supported by this endpoint",
                                 name));
  }
  return {};
}

std::expected<void, S3Error> check_delete_keys(std::string_view document, std::string_view resource) {
  const auto malformed = [&] {
    S3Error e(400, "MalformedXML",
              "The XML you provided was not well-formed or did not validate against our published schema");
    e.resource = std::string(resource);
    return std::unexpected(std::move(e));
  };
  XmlReader reader(document);
  std::optional<std::string> key;  // inside a Key element: its text so far
  while (true) {
    auto event = reader.next();
    if (!event) return malformed();
    switch (event->kind) {
      case XmlEvent::Kind::Eof:
        return {};
      case XmlEvent::Kind::DocType:
        return malformed();
      case XmlEvent::Kind::Start:
        if (key) return malformed();  // a Key holds text only
        if (local_name(event->name) == "Key") key.emplace();
        break;
      case XmlEvent::Kind::Text:
        if (key) {
          auto text = decode_text(event->raw);
          if (!text) return malformed();
          *key += *text;
        }
        break;
      case XmlEvent::Kind::CData:
        if (key) *key += event->raw.substr(9, event->raw.size() - 12);
        break;
      case XmlEvent::Kind::Empty:
        if (key) return malformed();
        break;
      case XmlEvent::Kind::End:
        if (!key) break;
        if (key->find('\0') != std::string::npos) {
          S3Error e(400, "InvalidArgument", "object key must not contain a NUL byte");
          e.resource = std::string(resource);
          return std::unexpected(std::move(e));
        }
        if (names_dot_segment(*key)) return std::unexpected(dot_segment_refusal(std::string(resource)));
        key.reset();
        break;
      default:
        break;
    }
  }
}

bool is_forwardable(std::string_view name) {
  return name.starts_with("x-amz-meta-") || name.starts_with("x-amz-checksum-") ||
         std::find(kForwardable.begin(), kForwardable.end(), name) != kForwardable.end();
}

DeframedBody::DeframedBody(std::unique_ptr<DeframeStream> inner)
    : inner_(std::move(inner)), fault_(std::make_shared<std::optional<S3Error>>()) {}

Task<StreamItem> DeframedBody::next() {
  StreamItem item = co_await inner_->next();
  if (!item && inner_->error()) *fault_ = chunk_error_to_s3(*inner_->error());
  co_return item;
}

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
    case ChunkErrorKind::Upstream:
      break;
  }
  return std::nullopt;
}

std::expected<OutboundBody, S3Error> build_body(BoxedStream incoming, const Authenticated& auth,
                                                const HeaderLookup& header, Operation op,
                                                bool backend_verifies_payload_hash,
                                                std::shared_ptr<MemoryBudget> budget) {
  using Hash = PayloadHash::Kind;
  const auto too_large = [](std::uint64_t declared) {
    return std::unexpected(S3Error(
        413, "EntityTooLarge",
        fmt::format("a request body of {} bytes exceeds the {}-byte limit", declared, kMaxBodyBytes)));
  };
  const Hash kind = auth.payload_hash.kind;
  const auto length = number_header(header, "content-length");
  if (length && *length > kMaxBodyBytes) return too_large(*length);
  if (kind == Hash::StreamingSigned || kind == Hash::StreamingUnsignedTrailer) {
    const auto decoded = number_header(header, "x-amz-decoded-content-length");
    if (!decoded)
      return std::unexpected(
          S3Error(400, "InvalidRequest", "an aws-chunked body requires x-amz-decoded-content-length"));
    if (*decoded > kMaxBodyBytes) return too_large(*decoded);
    auto body = std::make_unique<DeframedBody>(deframe(std::move(incoming), auth, *decoded, std::move(budget)));
    DeframedBody* deframed = body.get();
    return OutboundBody{OutboundBody::Kind::Deframed, std::move(body), *decoded, deframed};
  }
  if (length && *length > 0) {
    if (kind == Hash::Sha256 && !backend_verifies_payload_hash)
      return OutboundBody{OutboundBody::Kind::Verified, verifying(std::move(incoming), auth.payload_hash.sha256),
                          *length};
    return OutboundBody{OutboundBody::Kind::Plain, std::move(incoming), *length};
  }
  if (!length && carries_body(op))
    return std::unexpected(S3Error(411, "MissingContentLength", "a request with a body must declare Content-Length"));
  // Providers answer 411 to a body operation that declares no length, so an empty upload
  // declares 0 rather than nothing.
  if (carries_body(op) || declares_empty(op)) return OutboundBody{OutboundBody::Kind::None, nullptr, 0};
  return OutboundBody{};
}

BufferedResponse list_buckets(const TextMap<BucketRef>& buckets, const TenantKey& key) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListAllMyBucketsResult><Owner><ID>quorv</ID>"
      "<DisplayName>quorv</DisplayName></Owner><Buckets>";
  const std::unordered_set<std::string_view> allowed(key.buckets.begin(), key.buckets.end());
  for (const auto& [name, bucket] : buckets) {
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

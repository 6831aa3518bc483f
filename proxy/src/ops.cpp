/*
 * Splits a query string into parameters and works out, from method, key and parameters, which S3
 * operation a request asks for or why it is refused. Query::parse comes first; its result goes to
 * classify, and a Refusal from there goes to refusal_to_s3 to become the client's error. Parsing
 * and classifying consult the same two name tables, so a name added to either also changes where a
 * ";" splits a value. Nothing here keeps state between requests.
 */
#include "proxy/ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quorv::proxy {

namespace {

// Sub-resources the proxy will not carry; tested before the allowed names.
constexpr std::array<std::string_view, 30> kRefused = {
    "policy",    "acl",          "cors",         "website",          "versioning",       "lifecycle",
    "tagging",   "notification", "logging",      "replication",      "encryption",       "object-lock",
    "retention", "legal-hold",   "requestPayment", "accelerate",     "analytics",        "inventory",
    "metrics",   "ownershipControls", "publicAccessBlock", "intelligent-tiering", "location", "torrent",
    "select",    "restore",      "attributes",   "versions",         "versionId",        "policyStatus"};

// Every parameter the proxy forwards, with what its value must be.
constexpr std::array<std::pair<std::string_view, ParamKind>, 24> kAllowed = {{
    {"prefix", ParamKind::Name},
    {"marker", ParamKind::Name},
    {"delete", ParamKind::NoValue},
    {"uploads", ParamKind::NoValue},
    {"max-keys", ParamKind::Count},
    {"uploadId", ParamKind::Id},
    {"list-type", ParamKind::ListType},
    {"delimiter", ParamKind::Opaque},
    {"max-parts", ParamKind::Count},
    {"partNumber", ParamKind::PartNumber},
    {"key-marker", ParamKind::Name},
    {"start-after", ParamKind::Name},
    {"fetch-owner", ParamKind::Boolean},
    {"max-uploads", ParamKind::Count},
    {"encoding-type", ParamKind::EncodingType},
    {"upload-id-marker", ParamKind::Id},
    {"response-expires", ParamKind::HeaderValue},
    {"continuation-token", ParamKind::Opaque},
    {"part-number-marker", ParamKind::Count},
    {"response-content-type", ParamKind::HeaderValue},
    {"response-cache-control", ParamKind::HeaderValue},
    {"response-content-language", ParamKind::HeaderValue},
    {"response-content-encoding", ParamKind::HeaderValue},
    {"response-content-disposition", ParamKind::HeaderValue},
}};

// The match is exact and case-sensitive: "ACL" is not found here, and classify then refuses it as
// an unknown parameter.
bool refused(std::string_view name) { return std::find(kRefused.begin(), kRefused.end(), name) != kRefused.end(); }

// Whether a ";" piece is a parameter to a server that splits there.
bool names_parameter(std::string_view piece) {
  // A piece with "=" counts even when its name is unknown, so that classify gets to see and refuse
  // that name. A bare piece counts only if a table lists it: "prefix=a;acl" splits, while
  // "prefix=a;b" stays one value.
  return piece.find('=') != std::string_view::npos || refused(piece) || parameter_kind(piece).has_value();
}

}  // namespace

// No value means the name is in no row of kAllowed, which classify turns into a refusal.
std::optional<ParamKind> parameter_kind(std::string_view name) {
  for (const auto& [allowed, kind] : kAllowed)
    if (allowed == name) return kind;
  return std::nullopt;
}

Query Query::parse(std::string_view query) {
  Query q;
  // The bound is inclusive, so an empty query still takes one turn, in which `add` drops the empty
  // text. Names are not percent-decoded: an escaped one matches neither table and is refused
  // later.
  for (std::size_t from = 0; from <= query.size();) {
    const std::size_t amp = std::min(query.find('&', from), query.size());
    const std::string_view pair = query.substr(from, amp - from);
    from = amp + 1;
    // Takes offsets within `pair`. Empty text is dropped, so "a&&b" gives two parameters, not
    // three.
    const auto add = [&](std::size_t begin, std::size_t end) {
      const std::string_view text = pair.substr(begin, end - begin);
      if (text.empty()) return;
      const std::size_t eq = text.find('=');
      QueryParam p{text.substr(0, eq), eq == std::string_view::npos ? std::string_view{} : text.substr(eq + 1), {}};
      // The first parameter of a pair also keeps the text after its "=" up to the "&", pieces
      // split off included: "prefix=a;acl" gives value "a" and as_sent "a;acl". Later pieces have
      // the same text in both.
      p.as_sent = begin == 0 && eq != std::string_view::npos ? pair.substr(eq + 1) : p.value;
      q.params.push_back(p);
    };
    std::size_t start = 0;
    // `start` moves only when the piece after a ";" is a parameter. In "prefix=a;b;uploads" the
    // "b" leaves it at 0, then "uploads" closes "prefix=a;b" and sets it to 11.
    for (std::size_t semi = pair.find(';'); semi != std::string_view::npos;) {
      const std::size_t next = pair.find(';', semi + 1);
      if (names_parameter(pair.substr(semi + 1, next == std::string_view::npos ? next : next - semi - 1))) {
        add(start, semi);
        start = semi + 1;
      }
      semi = next;
    }
    // The last parameter has no ";" to close it; a pair that was never split is added whole here.
    add(start, pair.size());
  }
  return q;
}

// Only the name counts: "uploads" and "uploads=x" both answer yes.
bool Query::has(std::string_view name) const {
  return std::any_of(params.begin(), params.end(), [&](const QueryParam& p) { return p.name == name; });
}

std::variant<Operation, Refusal> classify(std::string_view method, std::string_view key, const Query& query,
                                          bool has_copy_source) {
  // Parameters are judged before the method, so a GET with "acl" is refused instead of being taken
  // for a plain read. The first offending name in query order is the one reported.
  for (const QueryParam& p : query.params) {
    if (refused(p.name)) return Refusal{Refusal::Kind::SubResource, std::string(p.name)};
    if (!parameter_kind(p.name)) return Refusal{Refusal::Kind::UnknownParameter, std::string(p.name)};
  }
  const bool object = !key.empty();
  const Refusal unsupported{Refusal::Kind::Unsupported, {}};
  if (method == "GET") {
    if (!object) return query.has("uploads") ? Operation::ListMultipartUploads : Operation::ListObjects;
    return query.has("uploadId") ? Operation::ListParts : Operation::GetObject;
  }
  if (method == "HEAD") {
    if (object) return Operation::HeadObject;
    return query.has("uploads") ? Operation::ListMultipartUploads : Operation::HeadBucket;
  }
  if (method == "PUT") {
    if (!object) return Operation::CreateBucket;
    if (query.has("uploadId") && query.has("partNumber"))
      return has_copy_source ? Operation::UploadPartCopy : Operation::UploadPart;
    return has_copy_source ? Operation::CopyObject : Operation::PutObject;
  }
  if (method == "POST") {
    if (!object) {
      if (query.has("delete")) return Operation::DeleteObjects;
      return unsupported;
    }
    // Creating is tested first, so a POST carrying both parameters starts a new upload.
    if (query.has("uploads")) return Operation::CreateMultipartUpload;
    if (query.has("uploadId")) return Operation::CompleteMultipartUpload;
    return unsupported;
  }
  if (method == "DELETE") {
    if (!object) return Operation::DeleteBucket;
    return query.has("uploadId") ? Operation::AbortMultipartUpload : Operation::DeleteObject;
  }
  // Methods are compared as sent, so "get" in lower case ends here as well.
  return unsupported;
}

S3Error refusal_to_s3(const Refusal& refusal, std::string_view bucket) {
  switch (refusal.kind) {
    case Refusal::Kind::SubResource: {
      S3Error e(501, "NotImplemented",
                fmt::format("the '{}' bucket sub-resource is not available through this endpoint", refusal.name));
      e.resource = fmt::format("/{}", bucket);
      return e;
    }
    case Refusal::Kind::UnknownParameter:
      return S3Error(501, "NotImplemented",
                     fmt::format("the '{}' parameter is not supported by this endpoint", refusal.name));
    // Leaves the switch for the general answer below, the one message that names no parameter.
    case Refusal::Kind::Unsupported: break;
  }
  return S3Error(501, "NotImplemented", "this operation is not supported by this endpoint");
}

}  // namespace quorv::proxy

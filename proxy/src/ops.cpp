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

constexpr std::array<std::string_view, 24> kAllowed = {
    "prefix",           "marker",           "delete",           "uploads",
    "max-keys",         "uploadId",         "list-type",        "delimiter",
    "max-parts",        "partNumber",       "key-marker",       "start-after",
    "fetch-owner",      "max-uploads",      "encoding-type",    "upload-id-marker",
    "response-expires", "continuation-token", "part-number-marker", "response-content-type",
    "response-cache-control", "response-content-language", "response-content-encoding",
    "response-content-disposition"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

Query Query::parse(std::string_view query) {
  Query q;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos)
      q.pairs.emplace_back(piece, std::string_view{});
    else
      q.pairs.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
  }
  return q;
}

bool Query::has(std::string_view name) const {
  return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; });
}

std::variant<Operation, Refusal> classify(std::string_view method, std::string_view key, const Query& query,
                                          bool has_copy_source) {
  for (const auto& [name, value] : query.pairs) {
    if (listed(kRefused, name)) return Refusal{Refusal::Kind::SubResource, std::string(name)};
    if (!listed(kAllowed, name)) return Refusal{Refusal::Kind::UnknownParameter, std::string(name)};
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
    if (query.has("uploads")) return Operation::CreateMultipartUpload;
    if (query.has("uploadId")) return Operation::CompleteMultipartUpload;
    return unsupported;
  }
  if (method == "DELETE") {
    if (!object) return Operation::DeleteBucket;
    return query.has("uploadId") ? Operation::AbortMultipartUpload : Operation::DeleteObject;
  }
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
    case Refusal::Kind::Unsupported: break;
  }
  return S3Error(501, "NotImplemented", "this operation is not supported by this endpoint");
}

}  // namespace quorv::proxy

// Which S3 operation a request is, from its method, whether it names a key, its query parameter
// names and whether it carries a copy source. The proxy forwards seventeen operations; anything
// else, and any sub-resource or parameter it does not know, is refused before the provider hears
// of it.
#pragma once

#include "proxy/errors.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorv::proxy {

// What a forwarded query parameter's value must be. A parameter without a kind is not forwarded.
enum class ParamKind : std::uint8_t {
  NoValue,       // a bare sub-resource: "delete", "uploads"
  PartNumber,    // a plain decimal from 1 to 10000
  Count,         // a plain decimal: limits and markers that count
  ListType,      // "2"
  Boolean,       // "true" or "false"
  EncodingType,  // "url"
  Name,          // names objects, as a key does
  Id,            // names an upload
  HeaderValue,   // comes back as a response header
  Opaque,        // the provider's own token, or a delimiter
};

// The kind of an allowed parameter (exact, case-sensitive name); nothing for any other name.
std::optional<ParamKind> parameter_kind(std::string_view name);

// One parameter of a query, nothing decoded. Borrows from the query text.
struct QueryParam {
  std::string_view name;
  std::string_view value;
  // The value as a reader that splits only at "&" takes it: for the first parameter of a pair,
  // the rest of the pair after its "=" (with any ";" pieces); otherwise `value`.
  std::string_view as_sent;

  friend bool operator==(const QueryParam&, const QueryParam&) = default;
};

// The one reading of a query that every check makes. Pairs split at "&" (empty ones dropped);
// within a pair, a ";" piece that names a parameter ("name=..." or a bare listed name) starts a
// parameter of its own, as servers that also split at ";" read it, and any other ";" piece
// stays part of the value before it. Repeats and order are kept.
struct Query {
  std::vector<QueryParam> params;

  // `query` without the leading "?".
  static Query parse(std::string_view query);
  bool has(std::string_view name) const;
};

// Counted from 1: failing tests print an operation as its number.
enum class Operation : std::uint8_t {
  HeadBucket = 1,
  ListObjects,
  ListMultipartUploads,
  GetObject,
  HeadObject,
  PutObject,
  CopyObject,
  DeleteObject,
  DeleteObjects,
  CreateMultipartUpload,
  UploadPart,
  UploadPartCopy,
  CompleteMultipartUpload,
  AbortMultipartUpload,
  ListParts,
  CreateBucket,
  DeleteBucket,
};

struct Refusal {
  enum class Kind : std::uint8_t { SubResource, UnknownParameter, Unsupported };
  Kind kind;
  std::string name;  // the offending parameter as written; empty for Unsupported

  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// `key` is empty for a bucket request; `query` has no presign parameters left in it.
std::variant<Operation, Refusal> classify(std::string_view method, std::string_view key, const Query& query,
                                          bool has_copy_source);

// 501 NotImplemented; a refused sub-resource names the bucket as resource.
S3Error refusal_to_s3(const Refusal& refusal, std::string_view bucket);

}  // namespace quorv::proxy

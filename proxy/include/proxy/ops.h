// Which S3 operation a request is, from its method, whether it names a key, its query parameter
// names and whether it carries a copy source. The proxy forwards seventeen operations; anything
// else, and any sub-resource or parameter it does not know, is refused before the provider hears
// of it.
#pragma once

#include "proxy/errors.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorv::proxy {

// The query's (name, value) pairs as written: nothing decoded, repeats kept, order kept. Borrows
// from the query text.
struct Query {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;

  // `query` without the leading "?". Empty pieces between "&" are dropped; a piece without "="
  // is a name with an empty value.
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

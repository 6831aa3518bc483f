// Request target: bucket and key from the Host header and path, and query parameters.
#pragma once

#include "gateway/http/response.h"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorv::gw {

struct BucketKey {
  std::string bucket;  // never empty
  std::string key;     // empty when the request addresses the bucket itself
  bool operator==(const BucketKey&) const = default;
};

// The path of a request target ("/" when empty) and its raw query (empty when none).
std::string_view target_path(std::string_view target);
std::string_view target_query(std::string_view target);
bool target_has_query(std::string_view target);

// Percent-decoding, then invalid UTF-8 replaced by U+FFFD. Never fails.
std::string decode_component(std::string_view text);

// `host` is the first Host header value, if any. Virtual-host style against `domains` (tried in
// order), else path style. None when the path names no bucket.
std::optional<BucketKey> resolve_bucket_key(std::optional<std::string_view> host, std::string_view target,
                                            std::span<const std::string> domains);

// As resolve_bucket_key, but both a bucket and a key are required; otherwise the 400 answer.
// A key the object index cannot hold (see indexable_text) gets nul_refused's answer.
std::expected<BucketKey, Response> object_target(std::optional<std::string_view> host, std::string_view target,
                                                 std::span<const std::string> domains);

// Whether the object index can hold `text` (a key, prefix, marker or upload id): the index
// refuses a NUL byte in a text it looks up or stores by, so such a text is the client's error.
bool indexable_text(std::string_view text);

// 400 InvalidArgument "{what} must not contain a NUL byte".
Response nul_refused(std::string_view what);

// All query parameters of a target, "+" read as a space; the last occurrence of a name wins.
std::unordered_map<std::string, std::string> query_params(std::string_view target);

// The first parameter of a raw query whose undecoded name equals `name`, percent-decoded ("+" kept).
std::optional<std::string> query_value(std::string_view query, std::string_view name);

}  // namespace quorv::gw

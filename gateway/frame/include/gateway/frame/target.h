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
std::expected<BucketKey, Response> object_target(std::optional<std::string_view> host, std::string_view target,
                                                 std::span<const std::string> domains);

// All query parameters of a target, "+" read as a space; the last occurrence of a name wins.
std::unordered_map<std::string, std::string> query_params(std::string_view target);

// The first parameter of a raw query whose undecoded name equals `name`, percent-decoded ("+" kept).
std::optional<std::string> query_value(std::string_view query, std::string_view name);

}  // namespace quorv::gw

// Request target: bucket and key from the Host header and path, and query parameters, read once
// per request into a RequestView.
#pragma once

#include "gateway/cplane/domains.h"
#include "gateway/http/request.h"
#include "gateway/http/response.h"

#include <expected>
#include <memory>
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

// The bucket a Host header names: its single leading label before one of `domains` (tried in
// order), the port ignored. None for an unusable Host, a bare domain or a dotted label.
std::optional<std::string_view> host_bucket(std::optional<std::string_view> host,
                                            std::span<const std::string> domains);

// A snapshot of the object domains.
using DomainSnapshot = std::shared_ptr<const DomainList>;

using QueryMap = std::unordered_map<std::string, std::string>;

// The one reading of a request's target that the router makes and every layer after it shares:
// the bucket, key and query all come from one snapshot of the object domains, so a refresh of
// the list cannot make two layers disagree about which bucket a request names.
struct RequestView {
  std::optional<BucketKey> target;  // none when neither host nor path names a bucket
  bool host_named_bucket = false;   // virtual-host style: the bucket came from the Host header
  std::string path;                 // the target's path as received ("/" when empty), authority dropped
  std::string raw_key;              // the target's key as the path carries it, still percent-encoded
  std::string raw_query;            // as received, without the "?"; empty when none
  QueryMap query;                   // as query_params reads it
  DomainSnapshot domains;           // the snapshot the target was read against; never null

  // Both a bucket and a key, or the 400 answer; a key the object index cannot hold (see
  // indexable_text) gets nul_refused's answer.
  std::expected<BucketKey, Response> object() const;
};

// `host` is the first Host header value, if any. Virtual-host style when host_bucket finds one,
// else path style. A null `domains` reads as none: the Host header is then not read.
RequestView view_request(std::optional<std::string_view> host, std::string_view target, DomainSnapshot domains);
RequestView view_request(const Request& req, DomainSnapshot domains);

// Whether the object index can hold `text` (a key, prefix, marker or upload id): the index
// refuses a NUL byte in a text it looks up or stores by, so such a text is the client's error.
bool indexable_text(std::string_view text);

// 400 InvalidArgument "{what} must not contain a NUL byte".
Response nul_refused(std::string_view what);

// All query parameters of a target, "+" read as a space; the last occurrence of a name wins.
QueryMap query_params(std::string_view target);

// The first parameter of a raw query whose undecoded name equals `name`, percent-decoded ("+" kept).
std::optional<std::string> query_value(std::string_view query, std::string_view name);

}  // namespace quorv::gw

// The pure rules of the website endpoint: which site a host names, which object key a path
// names, when a missed path is a page route of a single-page application, when a conditional
// request is answered 304, which keys are immutable assets, and the fixed plain-text answers.
// None blocks, logs or fails.
#pragma once

#include "gateway/http/request.h"
#include "gateway/http/response.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorv::gw {

// Cache-control of a served object whose relative key matches an immutable pattern (365 days).
inline constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
// Cache-control of every other served object.
inline constexpr std::string_view kRevalidate = "public, max-age=0, must-revalidate, s-maxage=30";
// Cache-control of every fixed plain-text answer.
inline constexpr std::string_view kNoStore = "no-store";

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// The single label before ".web.{domain}" (leading dots of the domain dropped), from a host
// with its port cut off, trimmed and ASCII-lower-cased. The domain is compared as given.
std::optional<std::string> app_id_from_host(std::string_view host, std::string_view website_domain);

// The path without leading slashes; "index.html" appended when that is empty or the path ends
// with "/". Nothing is decoded or normalised.
std::string object_key_for(std::string_view path);

// A path whose last segment is empty or has no ".": the shape of a page route.
bool is_route_path(std::string_view path);

// A miss that a single-page application answers with its index: the client accepts text/html
// and the path is a route path.
bool is_route_shaped(std::string_view path, std::optional<std::string_view> accept);

// if-none-match decides when present (and if-modified-since is then not looked at); otherwise an
// if-modified-since equal to `last_modified` as text. `etag` may carry its quotes.
bool is_not_modified(const HeaderList& headers, std::string_view etag, std::string_view last_modified);

// "*" matches a run without "/", "**" any run, "?" one byte other than "/"; bytes, not
// characters, case-sensitive. Work is bounded by pattern length times text length.
bool glob_here(std::string_view pattern, std::string_view text);

// A pattern "dir/**" matches every key below "dir/"; any pattern also matches by glob_here.
bool matches_any_glob(std::string_view key, std::span<const std::string> patterns);

// Plain text with content-type, the given cache-control and access-control-allow-origin "*".
Response text_response(std::uint16_t status, std::string_view cache_control, std::string_view body);

}  // namespace quorv::gw

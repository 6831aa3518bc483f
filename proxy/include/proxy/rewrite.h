// Cleaning a provider's answer before the tenant sees it: its XML document renamed from the
// physical bucket and endpoint host to the tenant's bucket and the proxy's public host, and its
// headers rebuilt from a fixed list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/errors.h"

namespace quorv::proxy {

// The largest document rewritten; exactly this many bytes is accepted.
inline constexpr std::size_t kRewriteLimit = 16777216;

struct RewriteError {
  enum class Kind : std::uint8_t {
    TooLarge,   // `size` is the document's length
    Malformed,  // `message` says what the reader or decoder refused
  };
  Kind kind;
  std::size_t size = 0;
  std::string message;

  friend bool operator==(const RewriteError&, const RewriteError&) = default;
};

std::string to_string(const RewriteError& e);

// What a provider's names become for the tenant.
struct RewriteNames {
  std::string_view physical_name;
  std::string_view tenant_name;
  std::string_view endpoint_host;
  std::string_view public_host;
};

// No control bytes other than tab (bytes from 0x80 up pass).
bool valid_header_value(std::string_view value);

// In free text (a message, a resource, a location): "{physical}.{endpoint}" becomes
// "{tenant}.{public}", then the endpoint host the public host, then the physical name the tenant
// name; plain, case-sensitive, left to right. Empty names are never searched for.
void rename_in_text(std::string& text, const RewriteNames& names);

// Markup is copied byte for byte; every text is decoded, renamed by its innermost element and
// escaped again, so texts come out normalised even where nothing was renamed. An empty physical
// name or endpoint host is never searched for: it would match everywhere. No partial document is
// returned on failure.
std::expected<std::string, RewriteError> rewrite_xml(std::string_view doc, const RewriteNames& names);

// The decoded texts directly inside every element of local name `name`, in document order; stops
// quietly at the first syntax error, and skips a text that cannot be decoded.
std::vector<std::string> xml_texts(std::string_view doc, std::string_view name);

// The provider headers worth relaying (names lowercased; of a repeated one the last value), then
// "x-amz-request-id" (left out when `request_id` is not a valid header value) and "server".
HeaderPairs scrub_response_headers(const HeaderPairs& provider, std::string_view request_id);

}  // namespace quorv::proxy

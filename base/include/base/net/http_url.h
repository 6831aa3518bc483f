// The URLs that the process's own HTTP clients call (the control plane, outside providers). One
// parser for every client, so that each refuses the same URLs in the same words and none reads a
// port its own way.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorv {

struct HttpUrl {
  bool https = false;
  std::string host;            // to connect to and to name in TLS: no brackets, no escapes
  std::string host_port;       // for the Host header: the authority as written
  std::uint16_t port = 0;      // as written, else 80 or 443
  std::string request_target;  // path and query as written; "/" for an empty path
};

enum class UrlError {
  Syntax,    // not an absolute URL
  Scheme,    // neither http nor https
  UserInfo,  // credentials before the host
  Host,      // no host, an escaped name or an address of a future IP version
  Port,      // empty, 0, or past 65535
};

// An absolute http or https URL (the scheme in any case) without user information or fragment.
std::expected<HttpUrl, UrlError> parse_http_url(std::string_view url);

// "invalid URL {url}: {why}", with any user information in the URL masked: it may hold a password.
std::string describe_url_error(std::string_view url, UrlError error);

}  // namespace quorv

#include "base/net/http_url.h"

#include "base/decimal.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace quorv {
namespace {

// The URL as an error shows it: whatever precedes an "@" in the authority may be a password.
std::string shown(std::string_view url) {
  // Without a scheme ("user:pw@host"), the authority starts the text.
  const std::size_t scheme_end = url.find("://");
  const std::size_t begin = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::string_view authority = url.substr(begin, url.find_first_of("/?#", begin) - begin);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return fmt::format("{}***{}", url.substr(0, begin), url.substr(begin + at));
}

std::string_view reason(UrlError error) {
  switch (error) {
    case UrlError::Syntax:
      break;
    case UrlError::Scheme:
      return "unsupported scheme";
    case UrlError::UserInfo:
      return "user information before the host is not accepted";
    case UrlError::Host:
      return "no usable host";
    case UrlError::Port:
      return "the port is not a number from 1 to 65535";
  }
  return "not an absolute URL";
}

}  // namespace

std::expected<HttpUrl, UrlError> parse_http_url(std::string_view url) {
  namespace urls = boost::urls;
  const auto u = urls::parse_absolute_uri(url);
  if (!u) return std::unexpected(UrlError::Syntax);
  HttpUrl out;
  if (u->scheme_id() == urls::scheme::https)
    out.https = true;
  else if (u->scheme_id() != urls::scheme::http)
    return std::unexpected(UrlError::Scheme);
  if (u->has_userinfo()) return std::unexpected(UrlError::UserInfo);
  // An escaped name would be connected to decoded but sent in the Host header as written.
  const std::string_view written_host = u->encoded_host();
  if (!u->has_authority() || written_host.empty() || written_host.find('%') != std::string_view::npos)
    return std::unexpected(UrlError::Host);
  switch (u->host_type()) {
    case urls::host_type::ipv6:
      out.host = u->host_address();
      break;
    case urls::host_type::ipv4:
    case urls::host_type::name:
      out.host = written_host;
      break;
    default:
      return std::unexpected(UrlError::Host);
  }
  if (u->has_port()) {
    const auto port = parse_port(u->port());
    if (!port || *port == 0) return std::unexpected(UrlError::Port);
    out.port = *port;
  } else {
    out.port = out.https ? 443 : 80;
  }
  // After an authority the path is empty or starts with "/"; the parser lets "h:8x/" through
  // as port 8 and path "x/".
  const std::string_view path = u->encoded_path();
  if (!path.empty() && !path.starts_with('/')) return std::unexpected(UrlError::Syntax);
  out.host_port = u->encoded_host_and_port();
  out.request_target = path.empty() ? "/" : std::string(path);
  if (u->has_query()) out.request_target += "?" + std::string(u->encoded_query());
  return out;
}

std::string describe_url_error(std::string_view url, UrlError error) {
  return fmt::format("invalid URL {}: {}", shown(url), reason(error));
}

}  // namespace quorv

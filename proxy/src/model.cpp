/*
 * Forms the host and path that address a physical name at a backend, normalises names into
 * physical ones, and prints credentials with the secret left out.
 */
#include "proxy/model.h"

#include "base/encoding.h"

#include <fmt/format.h>

namespace quorv::proxy {

std::string debug_string(const Credential& c) {
  return fmt::format("Credential {{ access_key: \"{}\", secret: \"<redacted>\" }}", c.access_key);
}

std::ostream& operator<<(std::ostream& os, const Credential& c) { return os << debug_string(c); }

std::string_view Backend::endpoint_host() const {
  std::string_view host = endpoint;
  if (const auto at = host.find("://"); at != std::string_view::npos) host.remove_prefix(at + 3);
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return host;
}

std::string Backend::host_for(std::string_view physical_name) const {
  if (addressing == Addressing::VirtualHost) return fmt::format("{}.{}", physical_name, endpoint_host());
  return std::string(endpoint_host());
}

std::string Backend::path_for(std::string_view physical_name, std::string_view key) const {
  if (addressing == Addressing::VirtualHost) return fmt::format("/{}", key);
  // Without a key the path has no trailing slash.
  if (key.empty()) return fmt::format("/{}", physical_name);
  return fmt::format("/{}/{}", physical_name, key);
}

std::string physical_name_for(std::string_view name) {
  std::string out(trim(name));
  // "My_Bucket" becomes "my-bucket"; names differing only in case or in '_' against '-' share one
  // result.
  for (char& c : out) c = c == '_' ? '-' : ascii_lower(c);
  return out;
}

}  // namespace quorv::proxy

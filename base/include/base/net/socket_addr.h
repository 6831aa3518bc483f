// Socket addresses as settings and peer lists write them: "host:port", with an IPv6 host in
// brackets ("[::1]:9000"). One splitter for every reader, and a strict parser for numeric
// addresses that never looks a name up.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorv {

// The text on either side of the last colon; a host written in brackets comes without them.
struct HostPort {
  std::string_view host;
  std::string_view port;
  bool bracketed = false;
};

// None without a colon. Neither part is checked: a name and a service name pass.
std::optional<HostPort> split_host_port(std::string_view text);

// An IP address literal and port (no host names).
struct SocketAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // the first 4 bytes for IPv4
  std::uint32_t scope_id = 0;         // IPv6 only
  std::uint16_t port = 0;

  // "1.2.3.4:9000" or "[::1]:9000", the address as inet_ntop writes it; a zone only when not 0.
  std::string to_string() const;
  // The same with the IPv6 address in RFC 5952's form: lower-case hex without leading zeros, the
  // longest run of two or more zero groups (the first of equal runs) as "::", and the dotted quad
  // only for IPv4-mapped addresses. Two spellings of one address give one text.
  std::string canonical() const;
  bool operator==(const SocketAddr&) const = default;
};

// "a.b.c.d:port" or "[v6]:port" with an optional numeric zone ("[fe80::1%2]:80"). An IPv6 address
// needs its brackets; the port is one to five digits.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

}  // namespace quorv

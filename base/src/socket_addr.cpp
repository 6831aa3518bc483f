/*
 * Turns socket addresses from text into SocketAddr and back. Parsing cuts at the last colon,
 * checks the port and zone, and leaves the address itself to inet_pton; a failure at any step
 * gives nullopt. Brackets alone decide between IPv6 and IPv4, and both printers end in one helper
 * that puts them back.
 */
#include "base/net/socket_addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/decimal.h"

namespace quorv {
namespace {

std::string rfc5952_text(const std::array<std::uint8_t, 16>& a) {
  char buf[64];
  // An IPv4-mapped address, ten zero bytes and then FF FF, keeps its last four bytes in dotted
  // decimal.
  if (std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t c) { return c == 0; }) && a[10] == 0xFF &&
      a[11] == 0xFF) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
    return buf;
  }
  std::array<unsigned, 8> w{};
  for (std::size_t i = 0; i < 8; ++i) w[i] = (unsigned{a[2 * i]} << 8) | a[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[static_cast<std::size_t>(j)] == 0) ++j;
    // A lone zero word is not shortened, and on a tie the first run stays: words 1 0 0 2 0 0 3 4
    // print as 1::2:0:0:3:4.
    if (j - i >= 2 && j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    std::snprintf(buf, sizeof buf, "%x", w[static_cast<std::size_t>(i)]);
    out += buf;
  }
  return out;
}

std::string with_port(bool v6, std::string host, std::uint32_t scope_id, std::uint16_t port) {
  std::string out;
  if (v6) out.push_back('[');
  out.append(host);
  if (v6 && scope_id != 0) out.append("%").append(std::to_string(scope_id));
  if (v6) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

}  // namespace

std::optional<HostPort> split_host_port(std::string_view text) {
  // An IPv6 address without brackets still splits here, but parse_socket_addr then reads its host
  // as IPv4 and refuses it. Both parts are views into `text`, which must outlive them.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort out{text.substr(0, colon), text.substr(colon + 1)};
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
    out.bracketed = true;
  }
  return out;
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  const auto parts = split_host_port(text);
  if (!parts) return std::nullopt;
  const auto port = parse_port(parts->port);
  if (!port) return std::nullopt;
  SocketAddr addr;
  addr.port = *port;
  std::string_view host = parts->host;
  if (parts->bracketed) {
    if (const std::size_t pct = host.find('%'); pct != std::string_view::npos) {
      const std::string_view zone = host.substr(pct + 1);
      // The largest scope id, 4294967295, has ten digits, so a longer zone is refused before it is
      // converted.
      const auto id = zone.size() <= 10 ? parse_u64_digits(zone) : std::nullopt;
      if (!id || *id > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      addr.scope_id = static_cast<std::uint32_t>(*id);
      host = host.substr(0, pct);
    }
    addr.v6 = true;
  }
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string literal(host);
  if (inet_pton(addr.v6 ? AF_INET6 : AF_INET, literal.c_str(), addr.ip.data()) != 1) return std::nullopt;
  return addr;
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  return with_port(v6, buf, scope_id, port);
}

std::string SocketAddr::canonical() const {
  if (!v6) return to_string();
  // Spelled out here so that the text does not depend on the form inet_ntop picks.
  return with_port(true, rfc5952_text(ip), scope_id, port);
}

}  // namespace quorv

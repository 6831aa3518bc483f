#include "gateway/index/index_group.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/log.h"
#include "base/decimal.h"

namespace quorv::gw {

namespace {

constexpr std::string_view kTarget = "quorv_s3";

// The length of the Unicode White_Space character (UTF-8) that `text` begins with, or 0.
std::size_t space_at_front(std::string_view t) {
  if (t.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
  if (b(0) == ' ' || (b(0) >= 0x09 && b(0) <= 0x0D)) return 1;
  if (t.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (t.size() < 3) return 0;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (b(0) == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                                  // U+2000..200A, 2028, 2029, 202F
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::size_t space_at_back(std::string_view t) {
  for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n)
    if (space_at_front(t.substr(t.size() - n)) == n) return n;
  return 0;
}

std::string_view strip(std::string_view t) {
  while (std::size_t n = space_at_front(t)) t.remove_prefix(n);
  while (std::size_t n = space_at_back(t)) t.remove_suffix(n);
  return t;
}

// RFC 5952: lower-case hex without leading zeros, the longest run of two or more zero groups
// (the first of equal runs) as "::", IPv4-mapped addresses with the dotted quad.
std::string ipv6_text(const std::array<unsigned char, 16>& a) {
  char buf[64];
  if (std::all_of(a.begin(), a.begin() + 10, [](unsigned char c) { return c == 0; }) &&
      a[10] == 0xFF && a[11] == 0xFF) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
    return buf;
  }
  std::array<unsigned, 8> w{};
  for (std::size_t i = 0; i < 8; ++i) w[i] = (a[2 * i] << 8) | a[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[static_cast<std::size_t>(j)] == 0) ++j;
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

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// A numeric socket address in canonical form; host names are refused.
std::optional<std::string> canonical_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  const std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::array<unsigned char, 16> a{};
    const std::string inner = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, inner.c_str(), a.data()) != 1) return std::nullopt;
    return "[" + ipv6_text(a) + "]:" + std::to_string(*port);
  }
  std::array<unsigned char, 4> a{};
  if (inet_pton(AF_INET, host.c_str(), a.data()) != 1) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], unsigned{*port});
  return std::string(buf);
}

class NodeMembership final : public GroupMembership {
 public:
  explicit NodeMembership(ruvel::Node& node) : node_(node) {}
  Task<ruvel::Status> admit_learner(std::uint64_t id, std::string address) override {
    co_return co_await node_.admit_learner(id, std::move(address));
  }
  Task<ruvel::Status> set_voters(std::set<std::uint64_t> voters) override {
    co_return co_await node_.set_voters(std::move(voters));
  }

 private:
  ruvel::Node& node_;
};

std::string list_text(const std::vector<std::uint64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

}  // namespace

std::string GrowError::to_string() const {
  switch (kind) {
    case Kind::BadSpec: return "bad index peer spec '" + detail + "', want id@host:port";
    case Kind::BadPeerId: return "bad peer id in '" + detail + "'";
    case Kind::BadPeerAddr: return "bad peer addr in '" + detail + "'";
    case Kind::Node: return detail;
  }
  return detail;
}

std::vector<std::string_view> index_peer_items(std::string_view list) {
  std::vector<std::string_view> items;
  for (;;) {
    const std::size_t comma = list.find(',');
    const std::string_view item = strip(list.substr(0, comma));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) return items;
    list.remove_prefix(comma + 1);
  }
}

std::expected<IndexPeer, GrowError> parse_index_peer(std::string_view item) {
  const std::size_t at = item.find('@');
  if (at == std::string_view::npos)
    return std::unexpected(GrowError{GrowError::Kind::BadSpec, std::string(item)});
  const auto id = parse_u64_decimal(item.substr(0, at));
  if (!id) return std::unexpected(GrowError{GrowError::Kind::BadPeerId, std::string(item)});
  auto address = canonical_address(item.substr(at + 1));
  if (!address) return std::unexpected(GrowError{GrowError::Kind::BadPeerAddr, std::string(item)});
  return IndexPeer{*id, std::move(*address)};
}

Task<std::expected<void, GrowError>> grow_group(GroupMembership& members, std::string peers,
                                                std::uint64_t own_id) {
  std::vector<std::uint64_t> voters{own_id};
  for (const std::string_view item : index_peer_items(peers)) {
    auto peer = parse_index_peer(item);
    if (!peer) co_return std::unexpected(std::move(peer.error()));
    std::string address = std::move(peer->address);
    auto admitted = co_await members.admit_learner(peer->id, std::move(address));
    if (!admitted) {
      log::debug(kTarget, "object index: adding the peer as a learner failed (already a member?)",
                 {{"peer", peer->id}, {"error", admitted.error().to_string()}});
    }
    voters.push_back(peer->id);
  }
  std::sort(voters.begin(), voters.end());
  voters.erase(std::unique(voters.begin(), voters.end()), voters.end());
  std::set<std::uint64_t> voter_set(voters.begin(), voters.end());
  auto changed = co_await members.set_voters(std::move(voter_set));
  if (!changed)
    co_return std::unexpected(GrowError{GrowError::Kind::Node, changed.error().to_string()});
  log::info(kTarget, "object index: replicated voter set active", {{"voters", list_text(voters)}});
  co_return std::expected<void, GrowError>{};
}

Task<std::expected<void, GrowError>> grow_index_group(ruvel::Node& node, std::string peers,
                                                      std::uint64_t own_id) {
  NodeMembership members(node);
  co_return co_await grow_group(members, std::move(peers), own_id);
}

}  // namespace quorv::gw

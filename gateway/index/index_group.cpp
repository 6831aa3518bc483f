/*
 * Turns a comma-separated peer list into membership changes on the database node. Text is cut and
 * stripped into views, each item is parsed into an id and a canonical address, and the growth
 * coroutine admits that peer before it parses the next one. Only after the last item does it send
 * a single voter change covering this node and every listed peer. The steps reach the node through
 * an abstract membership interface, so the growth logic itself does not depend on a concrete node.
 */
#include "gateway/index/index_group.h"

#include <algorithm>

#include "base/decimal.h"
#include "base/log.h"
#include "base/net/socket_addr.h"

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
  // A suffix counts only if the space starting there fills it exactly. For a trailing E3 80 80,
  // lengths 1 and 2 see only continuation bytes and give 0; length 3 matches.
  for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n)
    if (space_at_front(t.substr(t.size() - n)) == n) return n;
  return 0;
}

// The result is a view into the same characters, empty when the text is all white space.
std::string_view strip(std::string_view t) {
  while (std::size_t n = space_at_front(t)) t.remove_prefix(n);
  while (std::size_t n = space_at_back(t)) t.remove_suffix(n);
  return t;
}

// A numeric socket address in canonical form; host names and zones are refused.
std::optional<std::string> canonical_address(std::string_view text) {
  // Zones are turned away here, before the parser sees the text.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  const auto addr = parse_socket_addr(text);
  if (!addr) return std::nullopt;
  return addr->canonical();
}

// Forwards to the node by reference, so the node must outlive this object and every task it hands
// out.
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
  // Reached only if `kind` holds a value outside the enumerators.
  return detail;
}

// The views point into the caller's text, which must outlive them. "1@a, ,2@b," gives "1@a" and
// "2@b"; the blank piece and the one after the last comma are dropped.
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
  // The first '@' splits the item, so any later one falls into the address and is judged there.
  // Errors copy the whole item because the view may not outlive them.
  const std::size_t at = item.find('@');
  if (at == std::string_view::npos)
    return std::unexpected(GrowError{GrowError::Kind::BadSpec, std::string(item)});
  const auto id = parse_u64_decimal(item.substr(0, at));
  if (!id) return std::unexpected(GrowError{GrowError::Kind::BadPeerId, std::string(item)});
  auto address = canonical_address(item.substr(at + 1));
  if (!address) return std::unexpected(GrowError{GrowError::Kind::BadPeerAddr, std::string(item)});
  return IndexPeer{*id, std::move(*address)};
}

// `peers` is taken by value so that the coroutine owns the text its item views point into across
// each suspension.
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
  // The list may name this node or repeat a peer. With own id 1 and peers 3, 2, 1 the vector is 1,
  // 3, 2, 1 and becomes 1, 2, 3. It is kept beside the set, which is moved away, for the log line
  // below.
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
  // Awaited here rather than handed back as a task, since `members` lives in this coroutine's
  // frame and must last until the growth ends.
  co_return co_await grow_group(members, std::move(peers), own_id);
}

}  // namespace quorv::gw

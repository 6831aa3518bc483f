// Growth of the object index from its one voter to the configured voter set: every peer of the
// list "id@ip:port,..." joins as a learner (one after another, each waited for), then this node
// and all listed peers become the voters. Run once per process by start-up, which waits for it.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.h"
#include "ruvel/node.h"

namespace quorv::gw {

struct IndexPeer {
  std::uint64_t id = 0;
  std::string address;  // canonical: "a.b.c.d:port" or "[v6]:port" (RFC 5952)
  friend bool operator==(const IndexPeer&, const IndexPeer&) = default;
};

struct GrowError {
  enum class Kind : std::uint8_t { BadSpec, BadPeerId, BadPeerAddr, Node };
  Kind kind;
  std::string detail;  // the stripped item, or the node's error text
  std::string to_string() const;
};

// The items of a peer list: cut at commas, stripped of Unicode white space, empty ones skipped.
std::vector<std::string_view> index_peer_items(std::string_view list);
// One stripped item.
std::expected<IndexPeer, GrowError> parse_index_peer(std::string_view item);

// What the growth asks of the database node.
class GroupMembership {
 public:
  virtual ~GroupMembership() = default;
  virtual Task<ruvel::Status> admit_learner(std::uint64_t id, std::string address) = 0;
  virtual Task<ruvel::Status> set_voters(std::set<std::uint64_t> voters) = 0;
};

// A bad item ends the growth at once (learners of earlier items stay; no voter change); a failed
// learner add is logged at DEBUG and its peer still becomes a voter.
Task<std::expected<void, GrowError>> grow_group(GroupMembership& members, std::string peers,
                                                std::uint64_t own_id);
Task<std::expected<void, GrowError>> grow_index_group(ruvel::Node& node, std::string peers,
                                                      std::uint64_t own_id);

}  // namespace quorv::gw

// Who is at the other end of a mesh connection, and the check every RPC of it passes first.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "ruvel/bytes.h"
#include "ruvel/raft/raft_tls.h"

namespace ruvel::raft {

inline constexpr std::string_view kGrpcTarget = "ruvel::raft::grpc";

struct RaftConnectInfo {
  // The chain as the peer presented it, leaf first (DER); none without peer certificates.
  std::optional<std::vector<Bytes>> peer_certs;
};

// The chain a server-side connection recorded in its handshake.
RaftConnectInfo connect_info_of(const SSL* ssl);

// Connection info by the descriptor gRPC serves the connection on (its peer text "fd:N"). A
// generation tells a closed connection's entry from a later one that got the same descriptor.
class MeshConnections {
 public:
  std::uint64_t add(int fd, RaftConnectInfo info);
  void remove(int fd, std::uint64_t generation);
  std::shared_ptr<const RaftConnectInfo> find(std::string_view grpc_peer) const;

 private:
  struct Entry {
    std::uint64_t generation;
    std::shared_ptr<const RaftConnectInfo> info;
  };
  mutable std::mutex mu_;
  std::map<int, Entry> by_fd_;
  std::uint64_t next_ = 0;
};

// Refuses an RPC without a peer chain, with an empty one, or one the authoriser rejects: the
// text of status 7 (each refusal logs its WARN); nothing when the RPC may go on.
class PeerAuthz {
 public:
  explicit PeerAuthz(RaftTls tls) : tls_(std::move(tls)) {}
  std::optional<std::string> refusal(const RaftConnectInfo* info) const;
  // Once the request is read: refuses it, as an unauthorised peer, unless the leaf certificate
  // carries the TLS name of the node the request speaks for (`server_name` of that id), so that
  // one member's certificate cannot pose as another node.
  std::optional<std::string> claim_refusal(const RaftConnectInfo& info, std::uint64_t claimed) const;

 private:
  RaftTls tls_;
};

inline PeerAuthz peer_authz_interceptor(RaftTls tls) { return PeerAuthz(std::move(tls)); }

}  // namespace ruvel::raft

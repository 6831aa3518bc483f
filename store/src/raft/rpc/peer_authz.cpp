#include "raft/rpc/peer_authz.h"

#include <charconv>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/log.h"

namespace ruvel::raft {

namespace {

Bytes der_of(X509* cert) {
  Bytes out;
  const int n = i2d_X509(cert, nullptr);
  if (n <= 0) return out;
  out.resize(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

}  // namespace

RaftConnectInfo connect_info_of(const SSL* ssl) {
  RaftConnectInfo info;
  // The server side's chain leaves out the leaf; it is kept apart.
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (!leaf) return info;
  std::vector<Bytes> chain;
  chain.push_back(der_of(leaf));
  if (STACK_OF(X509)* rest = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(rest); ++i) {
      X509* c = sk_X509_value(rest, i);
      if (i == 0 && X509_cmp(c, leaf) == 0) continue;
      chain.push_back(der_of(c));
    }
  }
  info.peer_certs = std::move(chain);
  return info;
}

std::uint64_t MeshConnections::add(int fd, RaftConnectInfo info) {
  std::lock_guard lock(mu_);
  const std::uint64_t generation = ++next_;
  by_fd_[fd] = Entry{generation, std::make_shared<const RaftConnectInfo>(std::move(info))};
  return generation;
}

void MeshConnections::remove(int fd, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  auto it = by_fd_.find(fd);
  if (it != by_fd_.end() && it->second.generation == generation) by_fd_.erase(it);
}

std::shared_ptr<const RaftConnectInfo> MeshConnections::find(std::string_view grpc_peer) const {
  constexpr std::string_view kPrefix = "fd:";
  if (!grpc_peer.starts_with(kPrefix)) return nullptr;
  grpc_peer.remove_prefix(kPrefix.size());
  int fd = -1;
  const auto [end, ec] = std::from_chars(grpc_peer.data(), grpc_peer.data() + grpc_peer.size(), fd);
  if (ec != std::errc() || end != grpc_peer.data() + grpc_peer.size()) return nullptr;
  std::lock_guard lock(mu_);
  auto it = by_fd_.find(fd);
  return it == by_fd_.end() ? nullptr : it->second.info;
}

std::optional<std::string> PeerAuthz::refusal(const RaftConnectInfo* info) const {
  constexpr std::string_view kRequired = "raft peer certificate required";
  if (!info || !info->peer_certs) {
    quorv::log::warn(kGrpcTarget, "raft: refusing an RPC that arrived without a peer certificate");
    return std::string(kRequired);
  }
  if (info->peer_certs->empty()) {
    quorv::log::warn(kGrpcTarget, "raft: refusing an RPC whose peer presented an empty chain");
    return std::string(kRequired);
  }
  if (!tls_.authorizer) return std::nullopt;
  auto verdict = (*tls_.authorizer)(info->peer_certs->front());
  if (verdict) return std::nullopt;
  quorv::log::warn(kGrpcTarget, "raft: refusing an RPC from an unauthorized peer",
                   {{"reason", verdict.error()}});
  return std::move(verdict.error());
}

}  // namespace ruvel::raft

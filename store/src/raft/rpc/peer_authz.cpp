/*
 * Decides whether an RPC on a mesh connection may proceed, judging by the certificate chain its
 * peer presented. connect_info_of turns the chain of a TLS session into DER, MeshConnections keeps
 * it under the connection's descriptor, and find returns it for a gRPC peer text. PeerAuthz then
 * judges in two steps: refusal looks at the chain alone, claim_refusal compares the leaf with the
 * node id a request claims. Both return the refusal text, or nullopt to let the RPC go on.
 */
#include "raft/rpc/peer_authz.h"

#include <charconv>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/log.h"
#include "base/openssl_ptr.h"

namespace ruvel::raft {

namespace {

// The first i2d_X509 call only measures; the second writes and moves its pointer, so it gets a
// copy. A certificate that can't be encoded gives empty bytes, which names() later rejects.
Bytes der_of(X509* cert) {
  Bytes out;
  const int n = i2d_X509(cert, nullptr);
  if (n <= 0) return out;
  out.resize(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// Whether the DER certificate carries `name` (DNS name or IP address), by the rules a client
// applies to a server's certificate.
bool names(const Bytes& der, const TlsServerName& name) {
  const unsigned char* p = der.data();
  quorv::ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return false;
  if (name.kind == TlsServerName::Kind::Ip)
    return X509_check_ip_asc(cert.get(), name.name.c_str(), 0) == 1;
  return X509_check_host(cert.get(), name.name.data(), name.name.size(), 0, nullptr) == 1;
}

std::string refuse(std::string reason) {
  quorv::log::warn(kGrpcTarget, "raft: refusing an RPC from an unauthorized peer",
                   {{"reason", reason}});
  return reason;
}

}  // namespace

RaftConnectInfo connect_info_of(const SSL* ssl) {
  RaftConnectInfo info;
  // The server side's chain leaves out the leaf; it is kept apart.
  X509* leaf = SSL_get0_peer_certificate(ssl);
  // Without a leaf, peer_certs stays unset, which refusal logs differently from a chain that is
  // set but empty.
  if (!leaf) return info;
  std::vector<Bytes> chain;
  chain.push_back(der_of(leaf));
  if (STACK_OF(X509)* rest = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(rest); ++i) {
      X509* c = sk_X509_value(rest, i);
      // On the client side OpenSSL's chain starts with the leaf, already pushed above; skipping it
      // avoids a duplicate.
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

// The generation must match: if descriptor 12 was added as generation 4 and reused as 5, a late
// remove(12, 4) leaves the new entry alone.
void MeshConnections::remove(int fd, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  auto it = by_fd_.find(fd);
  if (it != by_fd_.end() && it->second.generation == generation) by_fd_.erase(it);
}

// The whole rest of the text must be a number: "fd:12" looks up 12, while "fd:" and "fd:12x" give
// null. The returned pointer keeps the info alive after remove.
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
  // With no authorizer set, a non-empty chain is enough.
  if (!tls_.authorizer) return std::nullopt;
  auto verdict = (*tls_.authorizer)(info->peer_certs->front());
  if (verdict) return std::nullopt;
  return refuse(std::move(verdict.error()));
}

std::optional<std::string> PeerAuthz::claim_refusal(const RaftConnectInfo& info,
                                                    std::uint64_t claimed) const {
  const std::string id = std::to_string(claimed);
  if (!info.peer_certs || info.peer_certs->empty())
    return refuse("raft peer certificate required");
  if (!tls_.server_name) return refuse("no TLS name known for node " + id);
  auto name = parse_server_name((*tls_.server_name)(claimed));
  if (!name) return refuse("server name for " + id + ": " + name.error());
  // Only the leaf is compared; a matching name further up the chain doesn't count.
  if (!names(info.peer_certs->front(), *name))
    return refuse("peer certificate does not name node " + id + " (" + name->name + ")");
  return std::nullopt;
}

}  // namespace ruvel::raft

// The peer client of the Raft service. The factory gives the engine one client per (target,
// purpose); each client connects with Asio on first use (through the mesh's TLS when settings
// are given) and runs gRPC over that one connection, replacing it when it breaks. No time limits
// of its own: a call, its connect included, is given up (cancelled locally, the connecting
// socket closed) once the engine's bound for it has passed. A call that finds its client's
// connect under way fails as unreachable rather than wait for it.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "ruvel/raft/raft_tls.h"
#include "ruvel/raft/storage.h"

namespace ruvel::raft {

class GrpcNetworkFactory final : public RaftNetworkFactory {
 public:
  // Connections are made, and callbacks run, on `executor`.
  explicit GrpcNetworkFactory(boost::asio::any_io_executor executor,
                              std::optional<RaftTls> tls = std::nullopt)
      : executor_(std::move(executor)), tls_(std::move(tls)) {}

  std::unique_ptr<RaftNetwork> new_client(NodeId target, const AddressRecord& node) override;

 private:
  boost::asio::any_io_executor executor_;
  std::optional<RaftTls> tls_;
};

}  // namespace ruvel::raft

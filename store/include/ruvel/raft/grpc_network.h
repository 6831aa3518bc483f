// The peer client of the Raft service over plain TCP. The factory gives the engine one client per
// (target, purpose); each client connects with Asio on first use and runs gRPC over that one
// connection, replacing it when it breaks. No time limits of its own: the engine bounds calls.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "ruvel/raft/storage.h"

namespace ruvel::raft {

class GrpcNetworkFactory final : public RaftNetworkFactory {
 public:
  // Connections are made, and callbacks run, on `executor`.
  explicit GrpcNetworkFactory(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)) {}

  std::unique_ptr<RaftNetwork> new_client(NodeId target, const AddressRecord& node) override;

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace ruvel::raft

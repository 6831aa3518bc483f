// The Raft peer service: connections are accepted on the node's own listener and handed to an
// in-process gRPC server, whose one generic service routes the three method paths to the local
// Raft engine. Requests run on the engine's executor; gRPC's threads only carry bytes.
//
// With mesh settings every accepted connection first completes a TLS handshake (client
// certificate of the mesh CA required); handshakes run side by side, each bounded by
// `handshake_timeout`, so a peer that stalls in one holds up no other. Of more than 64 pending
// handshakes the oldest is cut off for the newcomer, so that idle connections cannot lock the
// members out. Every RPC of a mesh connection is then judged by its peer's chain before
// anything else of the call happens, and once read, by whether that chain's leaf carries the
// TLS name of the node the request speaks for.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/async/oneshot.h"
#include "ruvel/raft/raft.h"
#include "ruvel/raft/raft_tls.h"

namespace ruvel::raft {

// Fired (or dropped) to stop the service task.
struct StopServing {};

struct MeshListener {
  TlsConfig config;  // from RaftTls::server_acceptor_config
  RaftTls tls;       // for the authoriser
  std::chrono::milliseconds handshake_timeout = kTlsHandshakeLimit;
};

// Serves `raft` on every connection accepted from `listener` (through the mesh's TLS when
// given) until `stop` is sent or dropped; then stops accepting, lets the open calls finish and
// returns. Never reports how it ended.
boost::asio::awaitable<void> serve_raft_rpc(boost::asio::ip::tcp::acceptor listener, Raft raft,
                                            quorv::async::OneshotReceiver<StopServing> stop,
                                            std::optional<MeshListener> mesh = std::nullopt);

}  // namespace ruvel::raft

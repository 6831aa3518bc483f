// The Raft peer service served over plain TCP: connections are accepted on the node's own
// listener and handed to an in-process gRPC server, whose one generic service routes the three
// method paths to the local Raft engine. Requests run on the engine's executor; gRPC's threads
// only carry bytes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/async/oneshot.h"
#include "ruvel/raft/raft.h"

namespace ruvel::raft {

// Fired (or dropped) to stop the service task.
struct StopServing {};

// Serves `raft` on every connection accepted from `listener` until `stop` is sent or dropped;
// then stops accepting, lets the open calls finish and returns. Never reports how it ended.
boost::asio::awaitable<void> serve_raft_rpc(boost::asio::ip::tcp::acceptor listener, Raft raft,
                                            quorv::async::OneshotReceiver<StopServing> stop);

}  // namespace ruvel::raft

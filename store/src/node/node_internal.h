// The node's own machinery, for node.cpp and the store's tests: the engine settings a node runs
// with, the proposal of one write set, and the write committer with its queue entries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.h"
#include "base/async/oneshot.h"
#include "base/async/queue.h"
#include "ruvel/node.h"

namespace ruvel {

// The engine settings a node runs with: the engine's defaults with the node's values.
raft::Config raft_config_for(const NodeConfig& config);

// The client-write error of the engine as a RuvelError: NotLeader, Shutdown or Raft.
RuvelError map_write_err(const raft::ClientError& error);

// Proposes one write set as one entry; bounded by `timeout` unless it is zero, and after a
// time-out asks a quorum within 500 ms whether another node leads (NotLeader) or not (Timeout).
boost::asio::awaitable<WriteOutcome> propose_write_set(raft::Raft raft,
                                                       std::chrono::nanoseconds timeout,
                                                       WriteSet write_set);

struct Node::Queued {
  WriteRequest request;
  quorv::async::OneshotSender<WriteOutcome> reply;
};

// The committer task body: batches of up to kMaxBatch queued rows, each staged alone (a failing
// row is answered at once and rolled back), proposed as one entry under the write lock.
boost::asio::awaitable<void> committer_loop(
    Store store, raft::Raft raft, quorv::async::AsyncMutex write_lock,
    std::shared_ptr<std::atomic<std::uint64_t>> linger_ns,
    std::shared_ptr<std::atomic<std::uint64_t>> write_timeout_ns,
    quorv::async::QueueReceiver<Node::Queued> queue);

}  // namespace ruvel

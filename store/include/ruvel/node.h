// The database node: the replicated front of the store file that the rest of the gateway talks
// to. It owns the store file and the Raft log file of its data directory, runs the Raft engine
// with this node's settings, serves the Raft peer service on its listener, and funnels row writes
// through one write committer that puts up to 256 queued rows into one Raft entry.
//
// Reads answer from the local store file. Every write is acknowledged with the log index of its
// entry; callers that rely on the row wait for the local apply with wait_applied.
//
// Pass named values, not braced temporaries, to the calls awaited below (GCC 12).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/async/mutex.h"
#include "base/async/oneshot.h"
#include "base/async/queue.h"
#include "ruvel/entity.h"
#include "ruvel/error.h"
#include "ruvel/node_reads.h"
#include "ruvel/raft/durable.h"
#include "ruvel/raft/grpc_service.h"
#include "ruvel/raft/raft.h"
#include "ruvel/raft/raft_tls.h"
#include "ruvel/raft/state_machine.h"
#include "ruvel/store.h"
#include "ruvel/temp_dir.h"
#include "ruvel/txn.h"
#include "ruvel/writeset.h"

namespace ruvel {

inline constexpr std::string_view kStoreFileName = "store.db";
inline constexpr std::string_view kRaftLogFileName = "raft-log.db";
inline constexpr std::string_view kNodeTarget = "ruvel::node";

// The most queued row writes one Raft entry carries.
inline constexpr std::size_t kMaxBatch = 256;

struct NodeConfig {
  std::uint64_t id = 0;
  // Bound and listening; the node serves the Raft peer service on it.
  boost::asio::ip::tcp::acceptor listener;
  std::filesystem::path data_dir;
  // Released (removed unless kept) with the node, or with a failed build.
  std::optional<TempDir> temp_dir;
  std::uint64_t snapshot_logs = 1000;
  std::uint64_t heartbeat_ms = 100;
  std::uint64_t election_min_ms = 300;
  std::uint64_t election_max_ms = 600;
  // The bound of one snapshot chunk sent to a follower; the chunk that ends a snapshot gets one
  // second more per started 64 MiB of snapshot.
  std::uint64_t install_snapshot_timeout_ms = 200;
  // Mutual TLS for the Raft mesh, both directions; none: plain TCP.
  std::optional<raft::RaftTls> tls;
  // How the Raft log file is opened; tests and benchmarks name a VFS shim here.
  kv::Options raft_log_options;
};

enum class WriteKind : std::uint8_t { Insert = 0, Upsert = 1 };

struct WriteRequest {
  WriteKind kind = WriteKind::Upsert;
  std::string_view table;  // an entity's constant table name
  Row row;
};

// A log index, or why the write failed.
using WriteOutcome = std::expected<std::uint64_t, RuvelError>;
using Status = std::expected<void, RuvelError>;

class Node {
 public:
  // Opens both files, repairs the Raft storage when needed, starts the engine, the peer service
  // and the write committer. Runs on (and keeps using) the calling coroutine's executor.
  static boost::asio::awaitable<std::expected<std::unique_ptr<Node>, RuvelError>> build(
      NodeConfig config);

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  // Makes the listed nodes (in order; a later pair with the same id wins) the first voters.
  boost::asio::awaitable<Status> initialize_voters(
      std::vector<std::pair<std::uint64_t, boost::asio::ip::tcp::endpoint>> voters);
  // Adds a non-voting member with that address record; once its entry commits, waits (without
  // a limit) until the peer lags by at most the lag threshold, this node stops leading or the
  // peer stops being a member. Raft error with the engine's text.
  boost::asio::awaitable<Status> admit_learner(std::uint64_t id, std::string address);
  // Makes exactly `voters` the voters (joint configuration, then the new one); voters left out
  // leave the membership. Raft error with the engine's text.
  boost::asio::awaitable<Status> set_voters(std::set<std::uint64_t> voters);
  // The leader's id once one is known; Timeout "no leader within the timeout".
  boost::asio::awaitable<std::expected<std::uint64_t, RuvelError>> wait_for_leader(
      std::chrono::nanoseconds timeout);

  // ---- metrics ----
  std::uint64_t applied_index() const;
  std::optional<std::uint64_t> current_leader() const;
  raft::RaftMetrics metrics() const { return raft_.metrics(); }

  // ---- reads ----
  template <Entity E>
  std::expected<std::optional<E>, RuvelError> find(std::string_view key) const {
    return find_record<E>(store_, key);
  }
  template <Entity E>
  std::expected<std::vector<E>, RuvelError> find_by_column(std::string_view column,
                                                           std::string value) const {
    return records_of<E>(rows_by_column(store_, E::TABLE, column, value));
  }
  // Through the summaries the store keeps in memory per value of `column` (Store::group_keys,
  // Store::group_sum): after the first call for a value, only that value's rows are read.
  template <Entity E>
  std::expected<std::vector<E>, RuvelError> find_grouped(std::string_view column,
                                                         std::string_view value) const {
    return records_of<E>(rows_in_group(store_, E::TABLE, column, value));
  }
  template <Entity E>
  std::expected<std::optional<std::int64_t>, RuvelError> grouped_sum(std::string_view column,
                                                                     std::string_view value,
                                                                     std::string_view sum_column) const {
    return store_.group_sum(E::TABLE, column, value, sum_column);
  }
  template <Entity E>
  std::expected<std::vector<E>, RuvelError> list() const {
    return records_of<E>(all_rows(store_, E::TABLE));
  }
  template <Entity E>
  std::expected<std::vector<E>, RuvelError> scan_text_prefix(
      std::string_view prefix, std::optional<std::string_view> start_after,
      std::optional<std::size_t> limit) const {
    return records_of<E>(rows_with_text_prefix(store_, E::TABLE, prefix, start_after, limit));
  }

  // ---- writes ----
  boost::asio::awaitable<WriteOutcome> enqueue_write(WriteRequest request);
  template <Entity E>
  boost::asio::awaitable<WriteOutcome> upsert(const E& record) {
    WriteRequest request{WriteKind::Upsert, E::TABLE, record.to_row()};
    co_return co_await enqueue_write(std::move(request));
  }
  boost::asio::awaitable<WriteOutcome> propose(WriteSet write_set);
  boost::asio::awaitable<Status> wait_applied(std::uint64_t target,
                                              std::chrono::nanoseconds limit);
  using Stage = std::function<std::expected<void, RuvelError>(Txn&)>;
  // Stages one transaction under the write lock and proposes it; an empty one proposes nothing
  // and answers the applied index.
  boost::asio::awaitable<WriteOutcome> build_and_commit(Stage stage);
  template <Entity E>
  boost::asio::awaitable<WriteOutcome> delete_row(std::string key) {
    Stage stage = [key = std::move(key)](Txn& txn) { return txn.remove<E>(key); };
    co_return co_await build_and_commit(std::move(stage));
  }
  boost::asio::awaitable<WriteOutcome> create_table(TableDef def);
  boost::asio::awaitable<Status> confirm_leadership(std::chrono::nanoseconds limit);

  // 0 means no limit. Read once per proposal.
  void set_write_timeout(std::chrono::nanoseconds timeout) {
    write_timeout_ns_->store(static_cast<std::uint64_t>(timeout.count()),
                             std::memory_order_relaxed);
  }
  std::chrono::nanoseconds write_timeout() const {
    return std::chrono::nanoseconds(write_timeout_ns_->load(std::memory_order_relaxed));
  }

  // Stops the peer service, lets the committer answer what is queued, and stops the engine.
  boost::asio::awaitable<void> shutdown();

  std::uint64_t id() const { return id_; }
  const boost::asio::ip::tcp::endpoint& addr() const { return addr_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const Store& store() const { return store_; }
  std::uint64_t heartbeat_ms() const { return heartbeat_ms_; }
  std::uint64_t election_min_ms() const { return election_min_ms_; }
  std::uint64_t election_max_ms() const { return election_max_ms_; }

  struct Queued;  // a row write waiting for the committer
  struct TaskDone {};

 private:
  Node(Store store, raft::Raft raft);  // out of line: Queued is complete only in node.cpp

  std::optional<quorv::async::OneshotSender<raft::StopServing>> shutdown_tx_;
  std::filesystem::path data_dir_;
  boost::asio::ip::tcp::endpoint addr_;
  std::optional<TempDir> temp_dir_;
  Store store_;
  raft::Raft raft_;
  quorv::async::AsyncMutex write_lock_;
  quorv::async::QueueSender<Queued> committer_tx_;
  std::shared_ptr<std::atomic<std::uint64_t>> linger_ns_;
  quorv::async::OneshotReceiver<TaskDone> committer_task_;
  quorv::async::OneshotReceiver<TaskDone> server_task_;
  raft::SnapshotClock last_snapshot_ns_;
  std::shared_ptr<std::atomic<std::uint64_t>> write_timeout_ns_;
  raft::DurableApplied durable_;
  std::uint64_t id_ = 0;
  std::uint64_t heartbeat_ms_ = 0;
  std::uint64_t election_min_ms_ = 0;
  std::uint64_t election_max_ms_ = 0;
  bool stopped_ = false;
};

}  // namespace ruvel

/*
 * Runs one node of a replicated store: it boots storage and raft, keeps two background coroutines
 * going, and turns staged rows into raft entries. Node::build opens and reconciles the store and
 * the log, creates the raft engine, then spawns the peer service and the committer. Row writes
 * travel through enqueue_write to committer_loop, which packs queued requests into shared entries,
 * while create_table stages its own transaction in build_and_commit. Those two paths share
 * write_lock_ and hold it from staging until the proposal is answered, so their transactions do
 * not interleave. Both end in propose_write_set, which checks the size, applies the write timeout
 * and maps errors. Shutdown has a fixed order: peer service signal, engine, queue, then waiting
 * for both coroutines.
 */
#include "ruvel/node.h"

#include "node/node_internal.h"

#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/log.h"
#include "ruvel/duration_text.h"
#include "ruvel/raft/grpc_network.h"
#include "ruvel/raft/log_store.h"
#include "ruvel/raft/recover.h"
#include "ruvel/raft/state_machine.h"

namespace ruvel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Caps the extra leadership check made after a write has timed out, so a write with a 2 s timeout
// can take about 2.5 s to report failure.
constexpr auto kLeadershipProbe = 500ms;
// The operation count in front of a write set, at its longest.
constexpr std::uint64_t kCountBytes = 10;

// The operation's result if it ends within `limit`; none otherwise. The operation is not
// withdrawn: it runs on by itself and its result is dropped.
template <class T, class F>
asio::awaitable<std::optional<T>> within(std::chrono::nanoseconds limit, F make) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = quorv::async::make_oneshot<T>();
  // Spawned apart from the race below because the `||` cancels its loser. This way only the
  // receive is cancelled, not the operation. Whatever `make` captures must therefore stay valid
  // after the caller has returned.
  asio::co_spawn(
      ex,
      [make = std::move(make), tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        T result = co_await make();
        tx.send(std::move(result));
      },
      asio::detached);
  asio::steady_timer timer(ex, limit);
  auto first = co_await (rx.async_receive(asio::use_awaitable) ||
                         timer.async_wait(asio::use_awaitable));
  if (first.index() != 0) co_return std::nullopt;
  auto& got = std::get<0>(first);
  // A channel that closes without a value also gives none, so callers cannot tell an operation
  // that died from one that was too slow.
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// The address is filled in only when the error carries the leader's node record, so callers must
// cope with a leader that has no address.
RuvelError not_leader(const raft::ForwardToLeader& f) {
  RuvelError::NotLeader out;
  out.leader = f.leader_id;
  if (f.leader_node) out.leader_addr = f.leader_node->address;
  return out;
}

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  const auto host = ep.address().to_string();
  const auto port = std::to_string(ep.port());
  return ep.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace

// The single setting snapshot_logs drives the snapshot trigger, the number of log entries kept and
// the lag threshold, so changing it moves all three. Nothing is checked here; build passes the
// result to raft::validate.
raft::Config raft_config_for(const NodeConfig& config) {
  raft::Config c;
  c.cluster_name = "ruvel";
  c.election_min_ms = config.election_min_ms;
  c.election_max_ms = config.election_max_ms;
  c.heartbeat_ms = config.heartbeat_ms;
  c.snapshot_logs_since_last = config.snapshot_logs;
  c.max_in_snapshot_log_to_keep = config.snapshot_logs;
  c.replication_lag_threshold = raft::Config::lag_threshold_for(config.snapshot_logs);
  c.install_snapshot_timeout_ms = config.install_snapshot_timeout_ms;
  return c;
}

// The subtraction is unsigned, so max_payload_bytes has to be at least kEntryOverheadBytes. The
// committer packs against this same limit that propose_write_set enforces, and the two must stay
// in step.
std::uint64_t max_entry_bytes(const raft::Config& config) {
  return config.max_payload_bytes - raft::kEntryOverheadBytes;
}

// Leader redirection is tested first and becomes NotLeader; every fatal engine error becomes
// Shutdown, and the rest is Raft with its text. The final std::get counts on StorageError being
// the one alternative left, so a new fatal kind needs its own test here or it throws
// std::bad_variant_access.
RuvelError map_write_err(const raft::ClientError& error) {
  if (const auto* f = error.forward_to_leader()) return not_leader(*f);
  if (const auto* fatal = error.fatal()) {
    if (std::holds_alternative<raft::Panicked>(fatal->error))
      return RuvelError::Shutdown{"raft panicked"};
    if (std::holds_alternative<raft::Stopped>(fatal->error))
      return RuvelError::Shutdown{"raft stopped"};
    return RuvelError::Shutdown{"raft storage failure: " +
                                std::get<raft::StorageError>(fatal->error).to_string()};
  }
  return RuvelError::Raft{error.to_string()};
}

// Yields the log index of the committed entry. A Timeout does not mean the write failed: the
// proposal keeps running after the wait is given up and may still commit, so a blind retry can
// apply it twice.
asio::awaitable<WriteOutcome> propose_write_set(raft::Raft raft, std::chrono::nanoseconds timeout,
                                                WriteSet write_set) {
  const Bytes encoded = encode_write_set(write_set);
  if (const auto limit = max_entry_bytes(raft.config()); encoded.size() > limit) {
    // No append request could carry it to a follower.
    co_return std::unexpected(RuvelError::Raft{fmt::format(
        "write set of {} bytes does not fit one raft entry (at most {})", encoded.size(), limit)});
  }
  raft::SharedBytes payload = raft::shared_bytes(encoded);
  using WriteResult = raft::ClientResult<raft::ClientWriteResponse>;
  std::optional<WriteResult> answer;
  // Zero means wait without limit, not fail at once.
  if (timeout.count() == 0) {
    answer = co_await raft.client_write(payload);
  } else {
    // Named, not a temporary in the co_await: GCC 12.
    auto write = [raft, payload]() mutable { return raft.client_write(payload); };
    answer = co_await within<WriteResult>(timeout, std::move(write));
  }
  if (answer) {
    if (!*answer) co_return std::unexpected(map_write_err(answer->error()));
    co_return (*answer)->log_id.index;
  }
  // No answer in time: another leader, or simply slow.
  auto check = [raft]() mutable { return raft.ensure_linearizable(); };
  // The probe only tells a lost leadership from slowness. If it names another leader the caller
  // gets NotLeader; success, another error or no answer within the probe time all fall through to
  // Timeout.
  auto probe = co_await within<raft::ClientResult<raft::OptLogId>>(kLeadershipProbe,
                                                                   std::move(check));
  if (probe && !*probe) {
    if (const auto* f = probe->error().forward_to_leader()) co_return std::unexpected(not_leader(*f));
  }
  co_return std::unexpected(
      RuvelError::Timeout{"write did not commit within " + compact_duration(timeout)});
}

// Sole consumer of the write queue. Each request gets one reply: its own error if its row is
// refused, or the outcome of the entry that carried it.
asio::awaitable<void> committer_loop(Store store, raft::Raft raft,
                                     quorv::async::AsyncMutex write_lock,
                                     std::shared_ptr<std::atomic<std::uint64_t>> linger_ns,
                                     std::shared_ptr<std::atomic<std::uint64_t>> write_timeout_ns,
                                     quorv::async::QueueReceiver<Node::Queued> queue) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto first = co_await queue.async_receive(asio::use_awaitable);
    // An empty receive means the queue is closed. This is the loop's normal exit, and shutdown
    // relies on it.
    if (!first) co_return;
    // Pausing after the first request lets more writers join the batch, trading latency for fewer
    // entries. The value is read anew each round, so a change takes effect without a restart.
    if (const std::uint64_t linger = linger_ns->load(std::memory_order_relaxed); linger != 0) {
      asio::steady_timer pause(ex, std::chrono::nanoseconds(linger));
      co_await pause.async_wait(asio::use_awaitable);
    }
    std::vector<Node::Queued> batch;
    batch.reserve(kMaxBatch);
    batch.push_back(std::move(*first));
    // Takes what is already queued without waiting; anything beyond kMaxBatch stays for the next
    // round.
    while (batch.size() < kMaxBatch) {
      auto more = queue.try_receive();
      if (!more) break;
      batch.push_back(std::move(*more));
    }

    // Taken after the pause and the draining so that build_and_commit is not blocked during them.
    // It is held until the whole batch is answered, even when that takes several entries, so no
    // table change slips in between.
    auto guard = co_await write_lock.async_lock(asio::use_awaitable);
    const std::uint64_t limit = max_entry_bytes(raft.config());
    // Carries over from one entry to the next. A row that did not fit leaves it unchanged, so the
    // next transaction begins with that same row.
    std::size_t next = 0;
    while (next < batch.size()) {
      // One entry: rows in queue order while their write set stays within the limit. The next
      // entry is staged after this one is applied, so it sees these rows.
      Txn txn(store);
      // Points into `batch`, which must not grow or shrink while these pointers are in use.
      std::vector<quorv::async::OneshotSender<WriteOutcome>*> accepted;
      accepted.reserve(batch.size() - next);
      // Starting from the longest possible count keeps the tally at or above the real encoded
      // size, so an entry packed here is not refused later for its length.
      std::uint64_t bytes = kCountBytes;
      for (; next < batch.size(); ++next) {
        auto& queued = batch[next];
        auto& req = queued.request;
        const Savepoint sp = txn.savepoint();
        const std::size_t before = txn.staged().size();
        // A row that may have to move to the next entry is staged from a copy.
        Row row = accepted.empty() ? std::move(req.row) : req.row;
        auto staged = req.kind == WriteKind::Upsert ? txn.upsert(req.table, std::move(row))
                                                    : txn.insert(req.table, std::move(row));
        if (!staged) {
          // Clears whatever the failed row had staged, so one bad request costs only itself and
          // the rest of the batch goes on.
          txn.rollback_to(sp);
          queued.reply.send(std::unexpected(std::move(staged.error())));
          continue;
        }
        std::uint64_t row_bytes = 0;
        // One request may stage several operations, so its cost is the sum of everything added
        // since `before`. This counts on staging only appending to the list.
        for (const WriteOp& op : txn.staged().subspan(before)) row_bytes += encoded_size(op);
        // With a limit of 1000 and rows of 600, 300 and 200 bytes, the tally goes 10, 610, 910.
        // The third row would make 1110, so it is rolled back and opens the next entry at 210.
        if (bytes + row_bytes <= limit) {
          bytes += row_bytes;
          accepted.push_back(&queued.reply);
          continue;
        }
        // If nothing was accepted yet, the row had an entry to itself and still overflowed, so it
        // is refused for good. That is why the first row may be moved from rather than copied.
        txn.rollback_to(sp);
        if (!accepted.empty()) break;  // it starts the next entry
        queued.reply.send(std::unexpected(RuvelError::Raft{
            fmt::format("row of {} does not fit one raft entry: {} bytes encoded, at most {}",
                        req.table, row_bytes + kCountBytes, limit)}));
      }
      // The inner loop breaks only with something accepted, so an empty list means all remaining
      // rows were refused and the batch is finished.
      if (accepted.empty()) continue;

      const std::chrono::nanoseconds timeout(write_timeout_ns->load(std::memory_order_relaxed));
      WriteSet write_set = std::move(txn).into_write_set();
      WriteOutcome outcome = co_await propose_write_set(raft, timeout, std::move(write_set));
      if (outcome) {
        quorv::log::debug(kNodeTarget, "group-commit batch applied",
                          {{"batch", accepted.size()}, {"index", *outcome}});
      } else {
        quorv::log::warn(kNodeTarget, "group-commit batch failed",
                         {{"batch", accepted.size()}, {"error", outcome.error().to_string()}});
      }
      // Rows of one entry succeed or fail together and report the same log index. A failed entry
      // does not stop the remaining entries of the batch from being tried.
      for (auto* reply : accepted) reply->send(outcome);
    }
  }
}

// Every failing return comes before the first co_spawn, so a failed build leaves neither the peer
// service nor the committer running. Keep new fallible steps above that point.
asio::awaitable<std::expected<std::unique_ptr<Node>, RuvelError>> Node::build(NodeConfig config) {
  auto ex = co_await asio::this_coro::executor;
  // Checked before any file is opened, so a bad setting leaves nothing to undo.
  std::optional<raft::MeshListener> mesh;
  if (config.tls) {
    auto server = config.tls->server_acceptor_config();
    if (!server)
      co_return std::unexpected(
          RuvelError::Raft{"raft mTLS listener could not be built: " + server.error()});
    mesh = raft::MeshListener{std::move(*server), *config.tls};
  }
  boost::system::error_code ec;
  // Read while the listener is still here, since it is moved into the peer service later. For a
  // listener bound to port 0 this gives the port the system picked.
  const auto addr = config.listener.local_endpoint(ec);
  if (ec) co_return std::unexpected(io_error(ec.message()));

  auto store = Store::open(config.data_dir / kStoreFileName);
  if (!store) co_return std::unexpected(std::move(store.error()));

  raft::Config settings = raft_config_for(config);
  if (auto valid = raft::validate(settings); !valid)
    co_return std::unexpected(RuvelError::Raft{valid.error().text});

  auto log = raft::LogStore::open(config.data_dir / kRaftLogFileName, config.raft_log_options);
  if (!log) co_return std::unexpected(std::move(log.error()));

  // Has to come before the applied position is read and the engine is created, so that both start
  // from the repaired state.
  auto outcome = raft::check_and_repair(config.id, *store, *log);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (!std::holds_alternative<raft::RecoveryOutcome::Consistent>(outcome->value)) {
    quorv::log::warn(kNodeTarget, "raft storage was repaired at boot",
                     {{"node", config.id}, {"repair", outcome->to_string()}});
  }

  auto applied = raft::read_applied(*store);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  raft::DurableApplied durable(*applied);
  log->set_durable(durable);

  // Shared between the state machine and the node's last_snapshot_ns_, starting at zero.
  auto clock = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto sm = raft::StateMachine::create(*store, clock, durable, *log);
  if (!sm) co_return std::unexpected(std::move(sm.error()));

  std::shared_ptr<raft::RaftNetworkFactory> network =
      std::make_shared<raft::GrpcNetworkFactory>(ex, config.tls);
  std::shared_ptr<raft::RaftLogStorage> log_storage = std::make_shared<raft::LogStore>(*log);
  std::shared_ptr<raft::RaftStateMachine> state_machine =
      std::make_shared<raft::StateMachine>(std::move(*sm));
  auto created = co_await raft::Raft::create(ex, config.id, settings, std::move(network),
                                             std::move(log_storage), std::move(state_machine));
  if (!created) co_return std::unexpected(RuvelError::Raft{created.error()});

  std::unique_ptr<Node> node(new Node(std::move(*store), std::move(*created)));
  node->data_dir_ = config.data_dir;
  node->addr_ = addr;
  node->temp_dir_ = std::move(config.temp_dir);
  node->last_snapshot_ns_ = clock;
  node->durable_ = durable;
  node->id_ = config.id;
  node->heartbeat_ms_ = config.heartbeat_ms;
  node->election_min_ms_ = config.election_min_ms;
  node->election_max_ms_ = config.election_max_ms;

  // The peer service, then the committer: both run before any initialisation.
  auto [stop_tx, stop_rx] = quorv::async::make_oneshot<raft::StopServing>();
  // Each background coroutine signals its own channel when its work returns, which is how shutdown
  // knows that both have ended.
  auto [server_done_tx, server_done_rx] = quorv::async::make_oneshot<TaskDone>();
  node->shutdown_tx_.emplace(std::move(stop_tx));
  node->server_task_ = std::move(server_done_rx);
  asio::co_spawn(
      ex,
      [listener = std::move(config.listener), raft = node->raft_, stop = std::move(stop_rx),
       mesh = std::move(mesh), done = std::move(server_done_tx)]() mutable -> asio::awaitable<void> {
        co_await raft::serve_raft_rpc(std::move(listener), raft, std::move(stop), std::move(mesh));
        done.send(TaskDone{});
      },
      asio::detached);

  // Both start at zero, meaning no pause before a batch and no limit on a proposal. The committer
  // holds the same atomics, so later changes reach it while it runs.
  node->linger_ns_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  node->write_timeout_ns_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [queue_tx, queue_rx] = quorv::async::make_queue<Queued>();
  auto [committer_done_tx, committer_done_rx] = quorv::async::make_oneshot<TaskDone>();
  node->committer_tx_ = std::move(queue_tx);
  node->committer_task_ = std::move(committer_done_rx);
  // The coroutine captures handles rather than the Node itself, so it does not depend on the
  // Node's address or lifetime. Exclusion against build_and_commit requires that a copied
  // AsyncMutex still refers to the same lock.
  asio::co_spawn(
      ex,
      [store = node->store_, raft = node->raft_, lock = node->write_lock_,
       linger = node->linger_ns_, timeout = node->write_timeout_ns_, queue = std::move(queue_rx),
       done = std::move(committer_done_tx)]() mutable -> asio::awaitable<void> {
        co_await committer_loop(store, raft, lock, linger, timeout, std::move(queue));
        done.send(TaskDone{});
      },
      asio::detached);

  co_return node;
}

Node::Node(Store store, raft::Raft raft) : store_(std::move(store)), raft_(std::move(raft)) {}

// Adds nothing to the members' own destruction and cannot wait for the coroutines; an orderly stop
// needs shutdown to be awaited first.
Node::~Node() = default;

asio::awaitable<Status> Node::initialize_voters(
    std::vector<std::pair<std::uint64_t, asio::ip::tcp::endpoint>> voters) {
  std::map<raft::NodeId, raft::AddressRecord> members;
  // If an id appears twice, the later endpoint replaces the earlier one without an error.
  for (const auto& [id, ep] : voters) members[id] = raft::AddressRecord{endpoint_text(ep)};
  auto done = co_await raft_.initialize(std::move(members));
  if (!done) co_return std::unexpected(RuvelError::Raft{done.error().to_string()});
  co_return Status{};
}

// As in set_voters, any failure is reported as Raft with its text, even when another node leads.
// Callers get no NotLeader to follow here, unlike on the write path.
asio::awaitable<Status> Node::admit_learner(std::uint64_t id, std::string address) {
  raft::AddressRecord record{std::move(address)};
  auto added = co_await raft_.add_learner(id, std::move(record), true);
  if (!added) co_return std::unexpected(RuvelError::Raft{added.error().to_string()});
  co_return Status{};
}

asio::awaitable<Status> Node::set_voters(std::set<std::uint64_t> voters) {
  auto changed = co_await raft_.change_membership(std::move(voters));
  if (!changed) co_return std::unexpected(RuvelError::Raft{changed.error().to_string()});
  co_return Status{};
}

// Polls the engine's metrics every 20 ms. The leader is looked up before the clock, so a zero
// timeout still returns a leader already known; it may be a node other than this one.
asio::awaitable<std::expected<std::uint64_t, RuvelError>> Node::wait_for_leader(
    std::chrono::nanoseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (auto leader = current_leader()) co_return *leader;
    if (std::chrono::steady_clock::now() - start > timeout)
      co_return std::unexpected(RuvelError::Timeout{"no leader within the timeout"});
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::uint64_t Node::applied_index() const { return raft::index_of(raft_.metrics().last_applied); }

std::optional<std::uint64_t> Node::current_leader() const {
  return raft_.metrics().current_leader;
}

// The reply channel travels with the request and this coroutine sleeps until the committer
// answers. The write timeout bounds only the proposal: time spent in the queue, in the batching
// pause and waiting for the lock comes on top.
asio::awaitable<WriteOutcome> Node::enqueue_write(WriteRequest request) {
  auto [tx, rx] = quorv::async::make_oneshot<WriteOutcome>();
  if (!committer_tx_.send(Queued{std::move(request), std::move(tx)}))
    co_return std::unexpected(RuvelError::Raft{"write committer stopped"});
  auto answer = co_await rx.async_receive(asio::use_awaitable);
  if (!answer) co_return std::unexpected(RuvelError::Raft{"write committer dropped the request"});
  co_return std::move(*answer);
}

// Takes no lock and stages nothing, so a caller whose write set depends on the store's current
// contents must keep other writers out itself.
asio::awaitable<WriteOutcome> Node::propose(WriteSet write_set) {
  const auto timeout = write_timeout();
  co_return co_await propose_write_set(raft_, timeout, std::move(write_set));
}

asio::awaitable<Status> Node::wait_applied(std::uint64_t target, std::chrono::nanoseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Being past the target counts as well: waiting for 120 ends at 121 if the index jumps between
    // two polls.
    if (applied_index() >= target) co_return Status{};
    if (std::chrono::steady_clock::now() - start > limit) {
      co_return std::unexpected(RuvelError::Timeout{"apply timeout: at " +
                                                    std::to_string(applied_index()) +
                                                    " instead of " + std::to_string(target)});
    }
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<WriteOutcome> Node::build_and_commit(Stage stage) {
  // Lives in the coroutine frame until the proposal is answered, so the committer cannot stage
  // against the store in the meantime. An early return on a staging error releases it too.
  auto guard = co_await write_lock_.async_lock(asio::use_awaitable);
  Txn txn(store_);
  if (auto staged = stage(txn); !staged) co_return std::unexpected(std::move(staged.error()));
  WriteSet write_set = std::move(txn).into_write_set();
  // Nothing to change means no raft entry. The current applied index is returned instead, so a
  // caller passing it to wait_applied on this node does not have to wait.
  if (write_set.empty()) co_return applied_index();
  const auto timeout = write_timeout();
  co_return co_await propose_write_set(raft_, timeout, std::move(write_set));
}

// Skips the queue and goes straight for the write lock, so it lands between two committer batches,
// never inside one.
asio::awaitable<WriteOutcome> Node::create_table(TableDef def) {
  Stage stage = [def = std::move(def)](Txn& txn) { return txn.create_table(def); };
  co_return co_await build_and_commit(std::move(stage));
}

// An unanswered check and a missing quorum both become Timeout, since neither shows that another
// node leads. A zero limit is not unlimited here, unlike the write timeout: the timer expires at
// once.
asio::awaitable<Status> Node::confirm_leadership(std::chrono::nanoseconds limit) {
  raft::Raft raft = raft_;
  // Captures its own raft handle because the check can still be running after this call has timed
  // out.
  auto check = [raft]() mutable { return raft.ensure_linearizable(); };
  auto answer = co_await within<raft::ClientResult<raft::OptLogId>>(limit, std::move(check));
  if (!answer) {
    co_return std::unexpected(RuvelError::Timeout{
        "leadership not confirmed by a quorum within " + compact_duration(limit)});
  }
  if (*answer) co_return Status{};
  const raft::ClientError& e = answer->error();
  if (const auto* f = e.forward_to_leader()) co_return std::unexpected(not_leader(*f));
  if (std::holds_alternative<raft::QuorumNotEnough>(e.error))
    co_return std::unexpected(RuvelError::Timeout{"leadership not confirmed: " + e.to_string()});
  if (const auto* fatal = e.fatal()) co_return std::unexpected(RuvelError::Shutdown{fatal->to_string()});
  co_return std::unexpected(RuvelError::Raft{e.to_string()});
}

asio::awaitable<void> Node::shutdown() {
  if (stopped_) co_return;
  // Set before the first suspension, so a repeated call does not stop things twice. Such a call
  // returns at once, though, without waiting for the first one to finish.
  stopped_ = true;
  if (shutdown_tx_) {
    shutdown_tx_->send(raft::StopServing{});
    shutdown_tx_.reset();
  }
  // The engine first: proposals waiting on it end, so the committer can drain and end.
  co_await raft_.shutdown();
  // Giving up the sender closes the queue, which ends committer_loop at its next receive; without
  // this the wait below would not return.
  committer_tx_.reset();
  co_await committer_task_.async_receive(asio::use_awaitable);
  co_await server_task_.async_receive(asio::use_awaitable);
}

}  // namespace ruvel

// The Asio driver of the Raft core: feeds it events on a strand, carries out its actions on the
// log store, the state machine and the network, and turns its answers into awaitable results.
//
// Threads: the core lives on the strand. Log writes, and every message or answer that must
// follow them, run in order on the log worker; applies and snapshot installs on the state
// machine worker; snapshot builds, and the log purges that follow them, on workers of their own.

#include "ruvel/raft/raft.h"

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "raft/engine/core.h"
#include "raft/engine/worker.h"

namespace ruvel::raft {

namespace asio = boost::asio;
using namespace engine;

namespace {
constexpr std::string_view kTarget = "ruvel::raft::engine";
}

// ---- settings and error texts ----

std::uint64_t Config::lag_threshold_for(std::uint64_t snapshot_logs) {
  // Doubling saturates instead of wrapping, and the result is at least 1000: 5000 logs give 10000,
  // 300 logs give 1000, and a value above half the 64-bit range gives the maximum.
  std::uint64_t twice = snapshot_logs > UINT64_MAX / 2 ? UINT64_MAX : snapshot_logs * 2;
  return std::max<std::uint64_t>(twice, 1000);
}

// Reports the first broken rule in the order tested. Both timeout comparisons are strict: min 150
// with max 150 is refused, and so is min 150 with heartbeat 150, because a follower whose timeout
// is no longer than the heartbeat interval could stand for election between two heartbeats of a
// healthy leader.
std::expected<void, ConfigError> validate(const Config& c) {
  if (c.election_min_ms >= c.election_max_ms)
    return std::unexpected(ConfigError{
        ConfigErrorKind::ElectionTimeout,
        fmt::format("election timeout: min({}) must be < max({})", c.election_min_ms,
                    c.election_max_ms)});
  if (c.election_min_ms <= c.heartbeat_ms)
    return std::unexpected(ConfigError{
        ConfigErrorKind::ElectionTimeoutLtHeartbeat,
        fmt::format("election timeout({}) must be > heartbeat interval({})", c.election_min_ms,
                    c.heartbeat_ms)});
  if (c.max_payload_entries == 0)
    return std::unexpected(
        ConfigError{ConfigErrorKind::MaxPayloadIs0, "max_payload_entries must be > 0"});
  if (c.snapshot_max_chunk_size == 0)
    return std::unexpected(
        ConfigError{ConfigErrorKind::ChunkSizeIs0, "snapshot_max_chunk_size must be > 0"});
  return {};
}

std::string_view to_string(ServerState s) {
  switch (s) {
    case ServerState::Learner: return "Learner";
    case ServerState::Follower: return "Follower";
    case ServerState::Candidate: return "Candidate";
    case ServerState::Leader: return "Leader";
    case ServerState::Shutdown: return "Shutdown";
  }
  return "?";
}

// Picks the text by the type of the stored error. Types without a branch of their own reach the
// last one, which calls their to_string(), so a new error type needs either that method or a
// branch here.
std::string ClientError::to_string() const {
  auto opt_id = [](const std::optional<NodeId>& id) {
    return id ? fmt::format("Some({})", *id) : std::string("None");
  };
  return std::visit(
      [&](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ForwardToLeader>) {
          return fmt::format("has to forward request to: {}, {}", opt_id(e.leader_id),
                             e.leader_node ? "Some(" + e.leader_node->address + ")" : "None");
        } else if constexpr (std::is_same_v<E, ChangeMembershipError>) {
          switch (e.kind) {
            case ChangeMembershipError::Kind::InProgress:
              return fmt::format(
                  "the cluster is already undergoing a configuration change at log {}, "
                  "committed log id: {}",
                  raft::to_string(e.membership_log_id), raft::to_string(e.committed));
            case ChangeMembershipError::Kind::EmptyMembership:
              return "new membership can not be empty";
            case ChangeMembershipError::Kind::LearnerNotFound:
              return fmt::format("node {} has to be a learner before turning it into a voter",
                                 e.node_id);
          }
          // Reached only when `kind` holds a value that none of the cases names.
          return "membership change refused";
        } else if constexpr (std::is_same_v<E, QuorumNotEnough>) {
          std::string got;
          for (auto id : e.got) got += (got.empty() ? "" : ", ") + std::to_string(id);
          // The tripled braces print a literal pair around the list: ids 1 and 3 come out as `got:
          // {1, 3}`.
          return fmt::format("not enough for a quorum, cluster: {}, got: {{{}}}", e.cluster, got);
        } else if constexpr (std::is_same_v<E, InitializeError>) {
          if (e.kind == InitializeError::Kind::NotInMembers)
            return "node has to be a voter of the initial membership";
          return fmt::format("not allowed to initialize due to current raft state: "
                             "last_log_id: {} vote: {}",
                             raft::to_string(e.last_log_id), raft::to_string(e.vote));
        } else {
          return e.to_string();
        }
      },
      error);
}

// Copies the bytes, so the result does not depend on how long the viewed buffer lives.
SharedBytes shared_bytes(ByteView bytes) {
  const auto* p = reinterpret_cast<const std::byte*>(bytes.data());
  return SharedBytes(std::vector<std::byte>(p, p + bytes.size()));
}

// ---- the driver ----

namespace {
template <class T>
using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
}

// Joins the core to its workers, clients and waiting callers. One step sets the core's clock,
// feeds it one event, lets drive() carry out the actions, then lets after_step() publish metrics
// and re-arm the timer. The core, the waiter maps and the network clients are touched on the
// strand and need no lock; the pipeline queue and the metrics copy are reached from other threads
// and have mutexes. It must be owned by a shared_ptr, since its jobs take shared_from_this().
class Raft::Impl : public std::enable_shared_from_this<Impl> {
 public:
  // The core is deterministic, so its randomness comes from the seed given here: a clock reading,
  // which lets nodes draw different election timeouts.
  Impl(asio::any_io_executor ex, NodeId id, Config cfg, std::shared_ptr<RaftNetworkFactory> net,
       std::shared_ptr<RaftLogStorage> log, std::shared_ptr<RaftStateMachine> sm)
      : ex_(ex),
        strand_(asio::make_strand(ex)),
        id_(id),
        cfg_(cfg),
        core_(id, cfg, static_cast<std::uint64_t>(
                           std::chrono::steady_clock::now().time_since_epoch().count())),
        net_(std::move(net)),
        log_(std::move(log)),
        sm_(std::move(sm)),
        timer_(strand_),
        start_(std::chrono::steady_clock::now()) {}

  // The core's time: milliseconds since this object was built, on a clock that ignores wall-clock
  // changes. after_step() adds `start_` back to turn a core deadline into a timer expiry.
  Millis now() const {
    return static_cast<Millis>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start_)
                                   .count());
  }

  // Runs `f` on a worker and hands its result back to the awaiting coroutine.
  template <class R, class F>
  asio::awaitable<R> run_on(Worker& w, F f) {
    // Room for one value lets the worker finish before the coroutine has begun to receive: the
    // result waits in the channel.
    auto ch = std::make_shared<Chan<R>>(ex_, 1);
    w.post([ch, f = std::move(f)]() mutable { ch->try_send(boost::system::error_code{}, f()); });
    auto [ec, r] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return std::move(r);
  }

  // Runs `f` on a worker. The executor counts as busy until the engine is handed back to it:
  // the last reference may be this job's, and the engine must end on its own executor.
  template <class F>
  void on_worker(Worker& w, F f) {
    w.post([self = shared_from_this(), guard = asio::make_work_guard(ex_),
            f = std::move(f)]() mutable {
      f(*self);
      // Copied first because `self` is moved into the handler given to the same post() call.
      auto strand = self->strand_;
      asio::post(strand, [self = std::move(self), guard = std::move(guard)]() mutable {
        // The engine reference goes before the work guard, so if it was the last one the
        // destructor runs while the executor is still held open.
        self.reset();
        guard.reset();
      });
    });
  }

  // Runs an event against the core on the strand, then carries out what it asked for.
  template <class F>
  void on_strand(F f) {
    // Posting rather than running in place keeps one event from starting inside another's drive().
    // Jobs posted one after the other from one thread also run in that order, which the log
    // pipeline relies on when it reports a flush ahead of the answers it releases.
    asio::post(strand_, [self = shared_from_this(), f = std::move(f)]() mutable {
      self->core_.set_now(self->now());
      f(*self);
      self->drive();
    });
  }

  // Starts a request on the core and suspends until answer_client() sends its outcome. `T` names
  // the ClientOk alternative the caller expects; void accepts any success.
  template <class T, class F>
  asio::awaitable<ClientResult<T>> client_call(F start) {
    auto ch = std::make_shared<Chan<ClientOutcome>>(ex_, 1);
    // Taken on the caller's thread, hence the atomic counter. Client requests and RPCs draw from
    // the same counter, so an id is not used in both maps.
    const RequestId id = ++next_id_;
    on_strand([id, ch, start = std::move(start)](Impl& self) mutable {
      // The waiter is registered before the core sees the request, because the drive() of this
      // same step may already carry the answer.
      self.clients_.emplace(id, ch);
      start(self.core_, id);
    });
    auto [ec, out] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ClientError{Fatal{Stopped{}}});
    if (!out) co_return std::unexpected(std::move(out.error()));
    if constexpr (std::is_void_v<T>) {
      co_return ClientResult<void>{};
    } else {
      if (auto* v = std::get_if<T>(&*out)) co_return std::move(*v);
      // Reached when the core answered with a different alternative than `T`.
      co_return std::unexpected(ClientError{Fatal{Panicked{}}});
    }
  }

  // The counterpart of client_call() for requests from peers. The reply variant holds a whole
  // RpcResult, so an error from the core travels inside the alternative for `T` and is returned as
  // it stands.
  template <class T, class F>
  asio::awaitable<RpcResult<T>> rpc_call(F start) {
    auto ch = std::make_shared<Chan<RpcReply>>(ex_, 1);
    const RpcId id = ++next_id_;
    on_strand([id, ch, start = std::move(start)](Impl& self) mutable {
      self.rpcs_.emplace(id, ch);
      start(self.core_, id);
    });
    auto [ec, out] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(RaftError{Fatal{Stopped{}}});
    if (auto* v = std::get_if<RpcResult<T>>(&out)) co_return std::move(*v);
    co_return std::unexpected(RaftError{Fatal{Panicked{}}});
  }

  // ---- carrying out actions (strand) ----

  void drive() {
    // Splits the core's actions: unordered ones are carried out here at once, ordered ones go to
    // the log worker in their original sequence. This is how a heartbeat gets ahead of a slow
    // append emitted before it.
    auto actions = core_.take_actions();
    std::vector<Action> ordered;
    for (auto& a : actions) {
      if (auto* c = std::get_if<action::SaveCommitted>(&a)) {
        // The committed log id only spares work at the next start: it rides along with the
        // next log write, or goes alone a little later, rather than costing a commit of its own.
        pending_committed_ = c->committed;
        continue;
      }
      if (is_ordered(a)) {
        ordered.push_back(std::move(a));
        continue;
      }
      std::visit([&](auto& x) { run(x); }, a);
    }
    if (!ordered.empty()) {
      if (pending_committed_) {
        // Placed after the ordered actions, so the committed id is not stored ahead of the log
        // writes of the same step.
        ordered.push_back(action::SaveCommitted{*pending_committed_});
        pending_committed_.reset();
      }
      enqueue_log(std::move(ordered));
    } else if (pending_committed_ && !committed_timer_armed_) {
      // One timer serves all commits that arrive while it is armed; they merely replace the
      // pending id. With a heartbeat of 50 ms, twenty commits within that time and no log write
      // cost one save.
      committed_timer_armed_ = true;
      committed_timer_.expires_after(std::chrono::milliseconds(cfg_.heartbeat_ms));
      // A weak reference, so that a waiting timer does not keep the engine alive.
      committed_timer_.async_wait([weak = weak_from_this()](boost::system::error_code) {
        auto self = weak.lock();
        if (!self) return;
        self->committed_timer_armed_ = false;
        // A log write may have taken the pending id along since the timer was armed, which leaves
        // nothing to do.
        if (!self->pending_committed_ || self->core_.fatal()) return;
        std::vector<Action> one{action::SaveCommitted{*self->pending_committed_}};
        self->pending_committed_.reset();
        self->enqueue_log(std::move(one));
      });
    }
    after_step();
  }

  void run(action::ClientReply& r) { answer_client(r.request, std::move(r.outcome)); }
  // Messages and answers that wait for no log write.
  void run(action::Send& s) { send(std::move(s)); }
  void run(action::Reply& r) { answer_rpc(r.rpc, std::move(r.result)); }

  void run(action::Leadership& l) {
    const std::initializer_list<quorv::log::Field> fields = {
        {"node", id_}, {"term", l.term}, {"reason", l.reason}};
    if (l.kind == action::Leadership::Kind::ElectionStarted) {
      quorv::log::debug(kTarget, "raft election started", fields);
    } else if (l.kind == action::Leadership::Kind::Elected) {
      quorv::log::info(kTarget, "raft node became leader", fields);
    } else {
      quorv::log::info(kTarget, "raft node stopped leading", fields);
    }
  }

  // Applies a batch and reports its last id with the replies. `entries` must not be empty, because
  // back() is read. A single worker runs these jobs, so completions reach the core in the order in
  // which it emitted the batches.
  void run(action::Apply& a) {
    on_worker(sm_worker_, [entries = std::move(a.entries)](Impl& self) mutable {
      auto r = self.sm_->apply(entries);
      const LogId last = entries.back().log_id;
      self.on_strand([r = std::move(r), last](Impl& s) mutable {
        if (!r) return s.core_.storage_failed(std::move(r.error()));
        s.core_.applied(last, std::move(*r));
      });
    });
  }

  // Shares the worker with Apply, so an install cannot overlap an apply and takes its place in
  // their order.
  void run(action::InstallSnapshot& a) {
    on_worker(sm_worker_, [meta = std::move(a.meta), data = std::move(a.data)](Impl& self) mutable {
      auto r = self.sm_->install_snapshot(meta, data);
      self.on_strand([r = std::move(r), meta = std::move(meta)](Impl& s) mutable {
        if (!r) return s.core_.storage_failed(std::move(r.error()));
        s.core_.snapshot_installed(meta);
      });
    });
  }

  // Runs on its own worker while applies continue, so the state machine must allow its builder to
  // be made and used beside apply().
  void run(action::BuildSnapshot&) {
    on_worker(build_worker_, [](Impl& self) {
      auto builder = self.sm_->snapshot_builder();
      auto r = builder->build_snapshot();
      self.on_strand([r = std::move(r)](Impl& s) mutable {
        if (!r) return s.core_.storage_failed(std::move(r.error()));
        s.core_.snapshot_built(std::move(*r));
      });
    });
  }

  // The overloads above win for their own types. An unordered action type added without an
  // overload would land here and be dropped without a word.
  template <class X>
  void run(X&) {}  // ordered actions never get here

  void answer_client(RequestId id, ClientOutcome out) {
    auto it = clients_.find(id);
    // An id that is unknown or already answered is ignored; erasing the entry below ensures that a
    // waiter gets one answer.
    if (it == clients_.end()) return;
    it->second->try_send(boost::system::error_code{}, std::move(out));
    clients_.erase(it);
  }

  void answer_rpc(RpcId id, RpcReply r) {
    auto it = rpcs_.find(id);
    if (it == rpcs_.end()) return;
    it->second->try_send(boost::system::error_code{}, std::move(r));
    rpcs_.erase(it);
  }

  // Closes every step: drops stale stream clients, publishes metrics and sets the timer for the
  // core's next deadline.
  void after_step() {
    const auto state = core_.state();
    const auto term = core_.vote().leader_id.term;
    // The term is compared as well, since a node can lose and regain leadership. Steps taken as a
    // candidate already record the new term, so clients opened in a later step that wins that term
    // are kept.
    if (state != ServerState::Leader || term != stream_term_) {
      // Replication streams end with the leadership that opened them.
      repl_clients_.clear();
      snap_clients_.clear();
      stream_term_ = term;
    }
    {
      // metrics() reads this copy from any thread; the core itself is not read outside the strand.
      std::lock_guard lock(metrics_mu_);
      core_.update_metrics(metrics_);
    }
    if (state == ServerState::Shutdown) {
      timer_.cancel();
      return;
    }
    auto deadline = core_.next_deadline();
    // The timer is already set for this deadline, or neither side has one, so the pending wait
    // stays untouched.
    if (deadline == armed_) return;
    armed_ = deadline;
    if (deadline == std::numeric_limits<Millis>::max()) {
      timer_.cancel();
      return;
    }
    // A deadline that is already due runs on the next millisecond, never in a tight loop.
    timer_.expires_at(start_ + std::chrono::milliseconds(std::max(deadline, now() + 1)));
    // The timer was built on the strand, so the handler may use the core directly. Setting a new
    // expiry cancels the previous wait, whose handler then gets an error and returns.
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        // The timer has fired, so nothing is armed. Without this reset, a deadline that tick()
        // leaves unchanged would compare equal in after_step() and the timer would not be set
        // again.
        self->armed_ = std::numeric_limits<Millis>::max();
        self->core_.tick(self->now());
        self->drive();
      }
    });
  }

  // ---- the ordered log pipeline ----

  void enqueue_log(std::vector<Action> actions) {
    bool start = false;
    {
      std::lock_guard lock(pipe_mu_);
      for (auto& a : actions) pipe_.push_back(std::move(a));
      if (!pipe_running_) {
        pipe_running_ = true;
        start = true;
      }
    }
    if (start) on_worker(log_worker_, [](Impl& self) { self.run_pipeline(); });
  }

  // Log worker: drains the pipeline, merging adjacent appends into one durable write.
  void run_pipeline() {
    for (;;) {
      std::deque<Action> batch;
      {
        std::lock_guard lock(pipe_mu_);
        // The test for emptiness and the clearing of the flag share one lock. If they were apart,
        // actions queued in between would see a running pipeline and be left with nobody to drain
        // them.
        if (pipe_.empty()) {
          pipe_running_ = false;
          return;
        }
        batch.swap(pipe_);
      }
      // The outer optional says whether there is anything to save; the inner one is the committed
      // id itself, which may be empty.
      std::optional<OptLogId> committed;
      std::vector<Action> outbound;  // sends and answers, released after the writes before them
      auto flush_outbound = [&] {
        if (outbound.empty()) return;
        // Released on the strand, because the network clients and the waiter maps belong to it. As
        // on_strand() keeps the posting order, the core learns of a flush before answers posted
        // later go out.
        on_strand([out = std::move(outbound)](Impl& s) mutable {
          for (auto& a : out) s.release(a);
        });
        outbound.clear();
      };
      for (std::size_t i = 0; i < batch.size(); ++i) {
        // The flag is never cleared: after one failed write no later action is carried out, in
        // this batch or the next ones, and waiting callers get an error instead.
        if (pipe_failed_) {
          fail_outbound(batch[i]);
          continue;
        }
        Action& a = batch[i];
        StorageResult<void> r;
        if (auto* ap = std::get_if<action::AppendLog>(&a)) {
          std::vector<Entry> entries = std::move(ap->entries);
          // Only neighbouring appends are merged. For append, reply, append the reply stops the
          // loop, so it does not have to be overtaken by the second write to keep its place.
          while (i + 1 < batch.size() && std::holds_alternative<action::AppendLog>(batch[i + 1])) {
            auto& more = std::get<action::AppendLog>(batch[++i]).entries;
            entries.insert(entries.end(), std::make_move_iterator(more.begin()),
                           std::make_move_iterator(more.end()));
          }
          // Needs a non-empty append. Reporting the last id covers all the merged ones: entries 5
          // to 6 and 7 to 9 make one write and one log_flushed() for 9.
          const LogId last = entries.back().log_id;
          r = append(std::move(entries));
          if (r) on_strand([last](Impl& s) { s.core_.log_flushed(last); });
        } else if (auto* sv = std::get_if<action::SaveVote>(&a)) {
          r = log_->save_vote(sv->vote);
        } else if (auto* t = std::get_if<action::TruncateLog>(&a)) {
          r = log_->truncate(t->since);
        } else if (auto* p = std::get_if<action::PurgeLog>(&a)) {
          // Removing a thousand entries would hold up the appends behind it. Nothing waits for
          // a purge, and it only touches entries the state machine has applied, which no
          // append or truncation reaches.
          on_worker(purge_worker_, [upto = p->upto](Impl& self) {
            // Runs beside the log worker's writes, so the log store has to accept purge() from a
            // second thread. A failure goes straight to the core and leaves `pipe_failed_` alone,
            // since that flag belongs to the log worker.
            auto pr = self.log_->purge(upto);
            if (!pr)
              self.on_strand([e = std::move(pr.error())](Impl& s) mutable {
                s.core_.storage_failed(e);
              });
          });
        } else if (auto* c = std::get_if<action::SaveCommitted>(&a)) {
          committed = c->committed;  // only the latest matters
        } else {
          // When the loop gets here, the log and vote writes ahead of this action in the queue
          // have succeeded. It is held until the next write ends or the batch does.
          outbound.push_back(std::move(a));
          continue;
        }
        if (!r) {
          pipe_failed_ = true;
          // What was gathered so far came before the failed write and depends on earlier,
          // successful ones, so it may still leave. Later actions take the failure path at the top
          // of the loop.
          flush_outbound();
          on_strand([e = std::move(r.error())](Impl& s) mutable { s.core_.storage_failed(e); });
          continue;
        }
        // Whatever waited for this write may leave now.
        flush_outbound();
      }
      // Saved once, after the batch's appends, so that the stored id does not run ahead of entries
      // still being written. A failure here stops the pipeline like any other.
      if (!pipe_failed_ && committed) {
        if (auto r = log_->save_committed(*committed); !r) {
          pipe_failed_ = true;
          on_strand([e = std::move(r.error())](Impl& s) mutable { s.core_.storage_failed(e); });
        }
      }
      flush_outbound();
    }
  }

  // Turns the store's flush callback into a blocking call, so the pipeline goes on only when the
  // entries are durable. The callback may run on another thread or before append() returns, as it
  // does in MemLogStore; the future covers both.
  StorageResult<void> append(std::vector<Entry> entries) {
    auto done = std::make_shared<std::promise<StorageResult<void>>>();
    auto fut = done->get_future();
    auto r = log_->append(std::move(entries), [done](StorageResult<void> x) {
      done->set_value(std::move(x));
    });
    // An error returned by the call itself is passed on without waiting for the callback.
    if (!r) return r;
    try {
      return fut.get();
    } catch (const std::future_error&) {
      return std::unexpected(
          StorageError::io(subject::Logs{}, ErrorVerb::write, "append was never flushed"));
    }
  }

  // After a failed log write nothing that depended on it may leave.
  void fail_outbound(Action& a) {
    // Answers get an error so that their callers stop waiting. A Send matches neither branch and
    // is dropped.
    if (auto* r = std::get_if<action::Reply>(&a)) {
      on_strand([r = std::move(*r)](Impl& s) mutable {
        // Read on the strand, where the storage failure posted earlier has already been handed to
        // the core; Stopped stands in if the core holds no fatal error.
        const RaftError e{s.core_.fatal().value_or(Fatal{Stopped{}})};
        std::visit(
            [&](auto& res) {
              using T = std::decay_t<decltype(res)>;
              // Keeps the reply's own result type, since rpc_call() looks for exactly that
              // alternative and would otherwise report a different error.
              s.answer_rpc(r.rpc, T(std::unexpected(e)));
            },
            r.result);
      });
    } else if (auto* c = std::get_if<action::ClientReply>(&a)) {
      on_strand([req = c->request](Impl& s) {
        s.answer_client(req, std::unexpected(ClientError{s.core_.fatal().value_or(
                                 Fatal{Stopped{}})}));
      });
    }
  }

  // Strand: an ordered message or answer whose writes are durable.
  void release(Action& a) {
    if (auto* r = std::get_if<action::Reply>(&a)) return answer_rpc(r->rpc, std::move(r->result));
    if (auto* c = std::get_if<action::ClientReply>(&a))
      return answer_client(c->request, std::move(c->outcome));
    if (auto* s = std::get_if<action::Send>(&a)) send(std::move(*s));
  }

  // ---- network ----

  struct Call {
    bool done = false;
    std::optional<asio::steady_timer> timer;
  };

  // Votes and leadership confirmations to a peer share one client, and so one connection, for
  // as long as the peer keeps its address: a connection per call would cost a handshake each.
  struct CallClient {
    std::string address;
    std::unique_ptr<RaftNetwork> client;
  };

  // Replication and snapshot clients are kept apart per peer and live until after_step() clears
  // them, so a long snapshot transfer does not share a client with log entries. Other streams use
  // the peer's call client.
  RaftNetwork& client_for(const action::Send& s) {
    if (s.stream == Stream::Replication || s.stream == Stream::Snapshot) {
      auto& map = s.stream == Stream::Snapshot ? snap_clients_ : repl_clients_;
      auto& c = map[s.to];
      if (!c) c = net_->new_client(s.to, s.node);
      return *c;
    }
    auto& c = call_clients_[s.to];
    // A peer that moved gets a new client. Calls still pending on the old one keep their own Call
    // record, so their time-outs still reach the core.
    if (!c.client || c.address != s.node.address)
      c = CallClient{s.node.address, net_->new_client(s.to, s.node)};
    return *c.client;
  }

  // Hands a message to the peer's client and makes sure that the core hears one outcome for it,
  // under the same peer, stream and tag.
  void send(action::Send s) {
    // Once the core has failed, messages released late by the log worker go nowhere.
    if (core_.fatal()) return;
    auto call = std::make_shared<Call>();
    RaftNetwork& client = client_for(s);
    const NodeId to = s.to;
    const Stream stream = s.stream;
    const std::uint64_t tag = s.tag;
    std::weak_ptr<Impl> weak = weak_from_this();
    // The first of answer and time-out wins; the other is ignored.
    auto deliver = [weak, call, to, stream, tag](auto result) {
      auto self = weak.lock();
      if (!self) return;
      // The client may call back on any thread, or even before its send function returns; posting
      // brings the result to the strand in each case.
      asio::post(self->strand_, [self, call, to, stream, tag, result = std::move(result)]() mutable {
        if (call->done) return;
        call->done = true;
        if (call->timer) call->timer->cancel();
        // The same sequence as in on_strand(): clock, event, actions.
        self->core_.set_now(self->now());
        self->deliver(to, stream, tag, std::move(result));
        self->drive();
      });
    };
    call->timer.emplace(strand_, std::chrono::milliseconds(s.timeout_ms));
    call->timer->async_wait([weak, call, to, stream, tag](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      // Cancelling comes too late for a timer whose handler is already queued, so `done` has to be
      // tested here as well.
      if (!self || call->done) return;
      call->done = true;
      self->core_.set_now(self->now());
      self->deliver_timeout(to, stream, tag);
      self->drive();
    });
    // The client learns the bound too, so that it can drop the call once the engine stopped
    // waiting for it.
    const CallBound bound(s.timeout_ms);
    // Chooses the client function by the message's type, not its stream, because append requests
    // travel on both the replication and the confirmation stream.
    std::visit(
        [&](auto& msg) {
          using M = std::decay_t<decltype(msg)>;
          if constexpr (std::is_same_v<M, VoteRequest>) {
            client.vote(std::move(msg), bound, [deliver](std::expected<VoteResponse, RpcError> r) {
              deliver(std::move(r));
            });
          } else if constexpr (std::is_same_v<M, AppendEntriesRequest>) {
            client.append_entries(std::move(msg), bound,
                                  [deliver](std::expected<AppendEntriesResponse, RpcError> r) {
                                    deliver(std::move(r));
                                  });
          } else {
            client.install_snapshot(
                std::move(msg), bound,
                [deliver](std::expected<InstallSnapshotResponse, RpcError> r) {
                  deliver(std::move(r));
                });
          }
        },
        s.message);
  }

  // The result type selects the overload, and with it the core's entry point. The stream is passed
  // on for append answers alone, since those can belong to two streams.
  void deliver(NodeId to, Stream, std::uint64_t tag, std::expected<VoteResponse, RpcError> r) {
    core_.vote_response(to, tag, std::move(r));
  }
  void deliver(NodeId to, Stream stream, std::uint64_t tag,
               std::expected<AppendEntriesResponse, RpcError> r) {
    core_.append_response(to, stream, tag, std::move(r));
  }
  void deliver(NodeId to, Stream, std::uint64_t tag,
               std::expected<InstallSnapshotResponse, RpcError> r) {
    core_.snapshot_response(to, tag, std::move(r));
  }
  // A time-out carries no response type, so the stream decides. The default covers Replication and
  // Confirm, which both carry append requests.
  void deliver_timeout(NodeId to, Stream stream, std::uint64_t tag) {
    switch (stream) {
      case Stream::Vote: return core_.vote_response(to, tag, std::unexpected(RpcTimeout{}));
      case Stream::Snapshot:
        return core_.snapshot_response(to, tag, std::unexpected(RpcTimeout{}));
      default: return core_.append_response(to, stream, tag, std::unexpected(RpcTimeout{}));
    }
  }

  // ---- state ----

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  NodeId id_;
  Config cfg_;
  Core core_;
  std::shared_ptr<RaftNetworkFactory> net_;
  std::shared_ptr<RaftLogStorage> log_;
  std::shared_ptr<RaftStateMachine> sm_;
  asio::steady_timer timer_;
  asio::steady_timer committed_timer_{strand_};
  bool committed_timer_armed_ = false;
  std::optional<OptLogId> pending_committed_;
  // The core deadline the timer is set for; the maximum means that none is armed.
  Millis armed_ = std::numeric_limits<Millis>::max();
  std::chrono::steady_clock::time_point start_;
  std::atomic<std::uint64_t> next_id_{0};

  std::map<RequestId, std::shared_ptr<Chan<ClientOutcome>>> clients_;
  std::map<RpcId, std::shared_ptr<Chan<RpcReply>>> rpcs_;
  std::map<NodeId, std::unique_ptr<RaftNetwork>> repl_clients_;
  std::map<NodeId, std::unique_ptr<RaftNetwork>> snap_clients_;
  std::map<NodeId, CallClient> call_clients_;
  // The term seen when the stream clients were last cleared.
  std::uint64_t stream_term_ = 0;

  std::mutex pipe_mu_;
  std::deque<Action> pipe_;
  bool pipe_running_ = false;
  bool pipe_failed_ = false;  // log worker only

  mutable std::mutex metrics_mu_;
  RaftMetrics metrics_;

  // Declared last: destroyed first, so their threads end before the state they use.
  Worker log_worker_;
  Worker sm_worker_;
  Worker build_worker_;
  Worker purge_worker_;
};

// Checks the settings, reads the stored state, boots the core and returns the handle. Bad settings
// and failed reads come back as text.
asio::awaitable<std::expected<Raft, std::string>> Raft::create(
    asio::any_io_executor executor, NodeId id, Config config,
    std::shared_ptr<RaftNetworkFactory> network, std::shared_ptr<RaftLogStorage> log,
    std::shared_ptr<RaftStateMachine> state_machine) {
  if (auto v = validate(config); !v) co_return std::unexpected(v.error().text);
  auto impl = std::make_shared<Impl>(executor, id, config, std::move(network), std::move(log),
                                     std::move(state_machine));
  using Boot = std::expected<BootState, StorageError>;
  // Reads everything on the log worker, which keeps blocking storage calls off the executor.
  // Nothing else uses the stores yet, so reading the state machine from this worker does not
  // collide with an apply.
  auto read_boot = [impl]() -> Boot {
    BootState st;
    auto vote = impl->log_->read_vote();
    if (!vote) return std::unexpected(vote.error());
    st.vote = *vote;
    auto committed = impl->log_->read_committed();
    if (!committed) return std::unexpected(committed.error());
    st.committed = *committed;
    auto ls = impl->log_->log_state();
    if (!ls) return std::unexpected(ls.error());
    st.log_state = *ls;
    // Without a last id there is nothing to read. Otherwise the range starts after the purge point
    // and ends past the last entry: purged at 10 and last at 14 reads [11, 15).
    if (ls->last_log_id) {
      auto entries =
          impl->log_->read_entries(next_index(ls->last_purged), ls->last_log_id->index + 1);
      if (!entries) return std::unexpected(entries.error());
      st.entries = std::move(*entries);
    }
    auto applied = impl->sm_->applied_state();
    if (!applied) return std::unexpected(applied.error());
    st.applied = std::move(*applied);
    auto snap = impl->sm_->current_snapshot();
    if (!snap) return std::unexpected(snap.error());
    st.snapshot = std::move(*snap);
    return st;
  };
  auto boot = co_await impl->run_on<Boot>(impl->log_worker_, std::move(read_boot));
  if (!boot) co_return std::unexpected(Fatal{boot.error()}.to_string());
  // The handle is returned once the core has booted, so its first metrics are real ones.
  auto booted = std::make_shared<Chan<bool>>(executor, 1);
  impl->on_strand([st = std::move(*boot)](Impl& s) mutable {
    s.core_.boot(std::move(st), s.now());
    quorv::log::info(kTarget, "raft engine started",
                     {{"node", s.id_},
                      {"state", std::string(to_string(s.core_.state()))},
                      {"last_log", to_string(s.core_.last_log_id())},
                      {"applied", to_string(s.core_.applied_id())}});
    // A core that fails while booting is logged, but create() still returns a handle.
    if (auto f = s.core_.fatal()) {
      quorv::log::error(kTarget, "raft engine stopped at start", {{"error", f->to_string()}});
    }
  });
  // Has to be a job of its own: the metrics are published by the drive() that follows the boot
  // function, so a signal sent from inside that function could wake the caller too early.
  impl->on_strand([booted](Impl&) { booted->try_send(boost::system::error_code{}, true); });
  co_await booted->async_receive(asio::as_tuple(asio::use_awaitable));
  co_return Raft(std::move(impl));
}

// The id and the configuration do not change after construction, so they are read without the
// strand or a lock.
NodeId Raft::id() const { return impl_->id_; }
const Config& Raft::config() const { return impl_->cfg_; }

// Returns a copy of what the last completed step published, which may trail events still queued on
// the strand.
RaftMetrics Raft::metrics() const {
  std::lock_guard lock(impl_->metrics_mu_);
  return impl_->metrics_;
}

// Builds a single voter configuration that holds every given member, so none of them starts as a
// learner. The ids are collected before the map is moved into the membership.
asio::awaitable<ClientResult<void>> Raft::initialize(std::map<NodeId, AddressRecord> members) {
  Membership m;
  std::set<NodeId> ids;
  for (const auto& [id, rec] : members) ids.insert(id);
  m.configs.push_back(std::move(ids));
  m.nodes = std::move(members);
  auto start = [m = std::move(m)](Core& c, RequestId id) mutable { c.initialize(id, std::move(m)); };
  co_return co_await impl_->client_call<void>(std::move(start));
}

asio::awaitable<ClientResult<ClientWriteResponse>> Raft::client_write(SharedBytes write_set) {
  auto start = [ws = std::move(write_set)](Core& c, RequestId id) mutable {
    c.client_write(id, NormalPayload{std::move(ws)});
  };
  co_return co_await impl_->client_call<ClientWriteResponse>(std::move(start));
}

asio::awaitable<ClientResult<OptLogId>> Raft::ensure_linearizable() {
  auto start = [](Core& c, RequestId id) { c.ensure_linearizable(id); };
  co_return co_await impl_->client_call<OptLogId>(std::move(start));
}

asio::awaitable<ClientResult<ClientWriteResponse>> Raft::add_learner(NodeId node,
                                                                     AddressRecord rec,
                                                                     bool blocking) {
  // Owns its arguments, because it runs later on the strand. It moves them into the core and so
  // can run only once.
  auto start = [node, rec = std::move(rec), blocking](Core& c, RequestId id) mutable {
    c.add_learner(id, node, std::move(rec), blocking);
  };
  co_return co_await impl_->client_call<ClientWriteResponse>(std::move(start));
}

asio::awaitable<ClientResult<ClientWriteResponse>> Raft::change_membership(
    std::set<NodeId> voters) {
  auto start = [voters = std::move(voters)](Core& c, RequestId id) mutable {
    c.change_membership(id, std::move(voters));
  };
  co_return co_await impl_->client_call<ClientWriteResponse>(std::move(start));
}

// Polls a copy of the metrics every 10 ms. The predicate is tested before the clock, so a zero
// timeout still gets one test, and a timeout of 25 ms gives tests at about 0, 10, 20 and 30 ms
// before false is returned. A condition that holds only briefly between two polls can be missed.
asio::awaitable<bool> Raft::wait_metrics(std::function<bool(const RaftMetrics&)> pred,
                                         std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    if (pred(metrics())) co_return true;
    if (std::chrono::steady_clock::now() >= until) co_return false;
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
  }
}

// This and the two calls below pass a peer's request to the core and resume when its Reply is
// carried out. A reply marked `after_log` therefore arrives after the writes it depends on.
asio::awaitable<RpcResult<VoteResponse>> Raft::vote(VoteRequest request) {
  auto start = [r = std::move(request)](Core& c, RpcId id) { c.vote_request(id, r); };
  co_return co_await impl_->rpc_call<VoteResponse>(std::move(start));
}

asio::awaitable<RpcResult<AppendEntriesResponse>> Raft::append_entries(
    AppendEntriesRequest request) {
  auto start = [r = std::move(request)](Core& c, RpcId id) { c.append_request(id, r); };
  co_return co_await impl_->rpc_call<AppendEntriesResponse>(std::move(start));
}

asio::awaitable<RpcResult<InstallSnapshotResponse>> Raft::install_snapshot(
    InstallSnapshotRequest request) {
  auto start = [r = std::move(request)](Core& c, RpcId id) { c.snapshot_chunk(id, r); };
  co_return co_await impl_->rpc_call<InstallSnapshotResponse>(std::move(start));
}

asio::awaitable<void> Raft::shutdown() {
  // A local reference keeps the engine alive across the waits, even if the handle is destroyed
  // meanwhile.
  auto impl = impl_;
  impl->on_strand([](Impl& s) { s.core_.shutdown(); });
  // Let the workers finish what they hold; later jobs find the core stopped.
  auto noop = [] { return true; };
  // Each no-op returns once the jobs ahead of it on that worker are done. The log worker is
  // visited again after the state machine and build workers, whose completions may have queued
  // more log work, and the purge worker comes last because its jobs are posted by the log worker.
  co_await impl->run_on<bool>(impl->log_worker_, noop);
  co_await impl->run_on<bool>(impl->sm_worker_, noop);
  co_await impl->run_on<bool>(impl->build_worker_, noop);
  co_await impl->run_on<bool>(impl->log_worker_, noop);
  co_await impl->run_on<bool>(impl->purge_worker_, noop);
}

}  // namespace ruvel::raft

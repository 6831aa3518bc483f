// The Raft engine on Asio: in-memory storage, nodes joined by an in-process network.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log.h"
#include "ruvel/raft/mem_storage.h"
#include "ruvel/raft/raft.h"

namespace ruvel::raft {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// gtest's ASSERT_* return from the function, which a coroutine cannot do.
#define CO_ASSERT(cond) \
  EXPECT_TRUE(cond);    \
  if (!(cond)) co_return

// Drives a coroutine test to its end on the calling thread. The io.run() call returns once the
// context has no work left, so detached RPC coroutines and pending timers hold it as well as the
// body itself. The closure is a parameter of this function and so outlives the loop, which matters
// because a coroutine lambda reads its captures through the closure object.
template <class F>
void run(F body) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, body(io.get_executor()), asio::use_future);
  io.run();
  // The future is ready by now; get() rethrows an exception that escaped the body, which would
  // otherwise go unnoticed.
  fut.get();
}

// Packs the value into eight bytes, lowest byte first: 500 is 0x1f4 and becomes f4 01 followed by
// six zero bytes. Distinct values therefore give distinct payloads of equal size.
SharedBytes payload(std::uint64_t v) {
  std::vector<std::byte> b(8);
  for (int i = 0; i < 8; ++i) b[i] = std::byte((v >> (8 * i)) & 0xff);
  return SharedBytes(std::move(b));
}

// Peers reached by calling their RPC entry points directly; a node marked down is unreachable.
struct Cluster;

// Holds only the target's id and looks the node up in the cluster on every call, so marking a node
// down or starting it later takes effect for clients that already exist.
class LocalClient final : public RaftNetwork {
 public:
  LocalClient(Cluster& c, NodeId target) : c_(c), target_(target) {}
  void vote(VoteRequest r, RpcCallback<VoteResponse> done) override;
  void append_entries(AppendEntriesRequest r, RpcCallback<AppendEntriesResponse> done) override;
  void install_snapshot(InstallSnapshotRequest r,
                        RpcCallback<InstallSnapshotResponse> done) override;

 private:
  template <class T, class Call>
  void call(RpcCallback<T> done, Call c);
  // A reference, so the cluster must outlive every client and factory that an engine still uses.
  Cluster& c_;
  NodeId target_;
};

class LocalNet final : public RaftNetworkFactory {
 public:
  explicit LocalNet(Cluster& c) : c_(c) {}
  // The address is ignored: within the process a node is found by its id alone.
  std::unique_ptr<RaftNetwork> new_client(NodeId target, const AddressRecord&) override {
    return std::make_unique<LocalClient>(c_, target);
  }

 private:
  Cluster& c_;
};

// Factories made by start() keep a reference to this object, so it must stay at one place in
// memory once a node has been started. The tests build it in the coroutine's frame and use it from
// there.
struct Cluster {
  asio::any_io_executor ex;
  // A std::map keeps its elements in place when others are inserted, which lets tests hold a Raft&
  // from nodes.at() for their whole run.
  std::map<NodeId, Raft> nodes;
  std::map<NodeId, std::shared_ptr<MemLogStore>> logs;
  std::map<NodeId, std::shared_ptr<MemStateMachine>> sms;
  // Only the target of a call is checked against this set. A node listed here can still call nodes
  // that are not listed, and its engine keeps running until it is shut down.
  std::set<NodeId> down;

  // Every node runs on the test's one thread: an election timeout of a few scheduler slices would
  // let a thread held up on a loaded machine depose a healthy leader between two steps of a test.
  static Config steady() {
    Config c;
    // Ten heartbeats fit into the shortest election timeout (1000 / 100), so a few late ones do
    // not start an election. The timeout is a range because Raft voters need to time out at
    // different moments to avoid splitting the vote.
    c.heartbeat_ms = 100;
    c.election_min_ms = 1000;
    c.election_max_ms = 2000;
    return c;
  }

  // Creates a node with empty storage but does not form a cluster; that takes a later initialize()
  // on one node. Start each id once: a second call would replace the entries in logs and sms,
  // while emplace would keep the old Raft.
  asio::awaitable<void> start(NodeId id, Config cfg = steady()) {
    logs[id] = std::make_shared<MemLogStore>();
    sms[id] = std::make_shared<MemStateMachine>();
    // Arguments as locals, for GCC 12.
    std::shared_ptr<RaftNetworkFactory> net = std::make_shared<LocalNet>(*this);
    std::shared_ptr<RaftLogStorage> log = logs[id];
    std::shared_ptr<RaftStateMachine> sm = sms[id];
    auto r = co_await Raft::create(ex, id, cfg, net, log, sm);
    EXPECT_TRUE(r.has_value());
    // From here on LocalClient can reach the node; before this, calls to it are answered as
    // unreachable.
    nodes.emplace(id, *r);
  }

  // The port is 7000 plus the id, so node 2 gets 7002. Nothing connects to it; the address only
  // has to be predictable, so that a test can compare the one in a forwarding error.
  static AddressRecord addr(NodeId id) { return {"127.0.0.1:" + std::to_string(7000 + id)}; }
  static std::map<NodeId, AddressRecord> members(const std::vector<NodeId>& ids) {
    std::map<NodeId, AddressRecord> m;
    for (auto id : ids) m[id] = addr(id);
    return m;
  }

  // Polls each node's own metrics and returns the lowest id that reports itself leader, skipping
  // nodes marked down. This is the node's own view, not an agreed one, so a test that takes a
  // leader away must put it in `down` before asking for the next.
  asio::awaitable<NodeId> leader(std::chrono::milliseconds within = 20s) {
    const auto until = std::chrono::steady_clock::now() + within;
    asio::steady_timer t(ex);
    for (;;) {
      for (auto& [id, r] : nodes) {
        if (down.contains(id)) continue;
        if (r.metrics().state == ServerState::Leader) co_return id;
      }
      // Zero means that no leader appeared in time, so it must not be used as a node id. The check
      // comes after the scan, which means the nodes are looked at once even with a zero time
      // limit.
      if (std::chrono::steady_clock::now() > until) co_return 0;
      t.expires_after(5ms);
      // The wait also hands the thread back to the io_context. A loop without it would starve the
      // engines whose progress it is waiting for.
      co_await t.async_wait(asio::use_awaitable);
    }
  }

  // Waits until `done()` holds, for at most `within`: work beside the writes, such as a snapshot
  // build and the log purge after it, lands in its own time.
  template <class Done>
  asio::awaitable<bool> until(Done done, std::chrono::milliseconds within = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    asio::steady_timer t(ex);
    // The condition is tested before the clock, so one that already holds returns true without any
    // wait.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return true;
  }

  // Stops the nodes one after another but leaves them in the map, so later calls can still check
  // how a stopped node answers. A node that a test has already shut down is simply asked again.
  // Tests end with this because engine work still pending on the io_context would keep run() from
  // returning.
  asio::awaitable<void> stop_all() {
    for (auto& [id, r] : nodes) co_await r.shutdown();
  }
};

template <class T, class Call>
void LocalClient::call(RpcCallback<T> done, Call c) {
  // A node that was never started counts as unreachable, just like one marked down. In this case
  // `done` runs before the call returns, whereas for a reachable node it runs later from the
  // spawned coroutine.
  if (c_.down.contains(target_) || !c_.nodes.contains(target_)) {
    done(std::unexpected(RpcUnreachable{ErrorRecord{std::nullopt, "down", nullptr, {}, {}}}));
    return;
  }
  // The coroutine gets its own copies of the handle and the id and does not capture `this`,
  // because the client may be gone before the peer answers.
  Raft target = c_.nodes.at(target_);
  NodeId id = target_;
  asio::co_spawn(
      c_.ex,
      [target, c = std::move(c), done = std::move(done), id]() mutable -> asio::awaitable<void> {
        auto r = co_await c(target);
        if (r) {
          done(std::move(*r));
        } else {
          // The peer was reached but answered with an error, so the caller gets that error with
          // the peer's id. This is a different type from the unreachable case above, letting the
          // engine tell the two apart.
          done(std::unexpected(RpcRemoteError{id, r.error()}));
        }
      },
      asio::detached);
}

void LocalClient::vote(VoteRequest r, RpcCallback<VoteResponse> done) {
  // The request is captured by value because the spawned coroutine uses it after this function has
  // returned. The other two calls do the same.
  call<VoteResponse>(std::move(done), [r](Raft t) mutable { return t.vote(r); });
}
void LocalClient::append_entries(AppendEntriesRequest r,
                                 RpcCallback<AppendEntriesResponse> done) {
  call<AppendEntriesResponse>(std::move(done), [r](Raft t) mutable { return t.append_entries(r); });
}
void LocalClient::install_snapshot(InstallSnapshotRequest r,
                                   RpcCallback<InstallSnapshotResponse> done) {
  call<InstallSnapshotResponse>(std::move(done),
                                [r](Raft t) mutable { return t.install_snapshot(r); });
}

TEST(RaftEngine, OneVoterInitialisesElectsAndAppliesWrites) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Cluster c{ex};
    co_await c.start(1);
    Raft& r = c.nodes.at(1);
    EXPECT_EQ(r.metrics().current_leader, std::nullopt);
    const auto solo = Cluster::members({1});
    // With a single voter its own vote is a majority, so the node can elect itself without any
    // network traffic.
    auto init = co_await r.initialize(solo);
    EXPECT_TRUE(init.has_value());
    NodeId first_leader = co_await c.leader();
    EXPECT_EQ(first_leader, 1u);
    for (std::uint64_t i = 0; i < 50; ++i) {
      auto w = co_await r.client_write(payload(i));
      EXPECT_TRUE(w.has_value());
      if (w) {
        EXPECT_EQ(w->data, 1u);
      }
    }
    // Only client writes reach the payload list. The membership and blank entries take up log
    // indexes but add no payload, hence 50 here against a last applied index of 51: the writes
    // occupy indexes 2 to 51.
    EXPECT_EQ(c.sms.at(1)->payloads().size(), 50u);
    EXPECT_EQ(index_of(r.metrics().last_applied), 51u);  // membership 0, blank 1, writes
    auto read = co_await r.ensure_linearizable();
    EXPECT_TRUE(read.has_value());
    // A second initialise is refused: the node holds entries and a vote.
    auto again = co_await r.initialize(solo);
    CO_ASSERT(!(again.has_value()));
    EXPECT_NE(again.error().to_string().find("not allowed to initialize"), std::string::npos);
    co_await c.stop_all();
    // The handle stays usable after the shutdown: the call returns an error holding Stopped
    // instead of hanging. The peer entry point below is refused too.
    auto after = co_await r.client_write(payload(99));
    CO_ASSERT(!(after.has_value()));
    CO_ASSERT((after.error().fatal()) != (nullptr));
    EXPECT_TRUE(std::holds_alternative<Stopped>(after.error().fatal()->error));
    auto rpc = co_await r.vote(VoteRequest{});
    EXPECT_FALSE(rpc.has_value());
  });
}

// Elections and leadership reach the log: the start of each election at DEBUG, the gain and the
// loss of leadership at INFO, each with the node, the term and the reason.
TEST(RaftEngine, ElectionsAndLeadershipAreLogged) {
  // Created before the engine starts so that the first election is recorded, and kept outside the
  // coroutine so that the events can be read after the loop has finished.
  quorv::log::Capture capture;
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Cluster c{ex};
    co_await c.start(1);
    const auto solo = Cluster::members({1});
    auto init = co_await c.nodes.at(1).initialize(solo);
    EXPECT_TRUE(init.has_value());
    const NodeId leader = co_await c.leader();
    EXPECT_EQ(leader, 1u);
    // The loss of leadership is only logged when the node stops, so the third expected event
    // depends on this call.
    co_await c.stop_all();
  });
  struct Want {
    std::string message;
    quorv::log::Level level;
    std::string reason;
  };
  // The messages and reasons are compared as whole strings, so rewording a log line in the engine
  // means changing this table as well.
  const std::vector<Want> wants = {
      {"raft election started", quorv::log::Level::debug, "initialized as the only voter"},
      {"raft node became leader", quorv::log::Level::info, "the only voter"},
      {"raft node stopped leading", quorv::log::Level::info, "stopped: stopped"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.message);
    auto events = capture.find(w.message);
    // Exactly one event of each kind is expected: a sole voter wins its first election, in term 1,
    // and leads until it is stopped. A plain ASSERT works here because this part is outside the
    // coroutine.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, w.level);
    EXPECT_EQ(events[0].target, "ruvel::raft::engine");
    EXPECT_EQ(events[0].field("node"), "1");
    EXPECT_EQ(events[0].field("term"), "1");
    EXPECT_EQ(events[0].field("reason"), w.reason);
  }
}

// A state machine whose builds wait at a gate until the test opens it.
class GatedBuilds final : public RaftStateMachine {
 public:
  // Shared by the state machine and every builder it hands out, so a builder can still use it on
  // its own. The mutex guards both `open` and `started`. Once `open` is true it stays true, and
  // later builds pass without waiting.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int started = 0;
  };

  StorageResult<AppliedState> applied_state() override { return inner_->applied_state(); }
  StorageResult<std::vector<ApplyReply>> apply(std::span<const Entry> entries) override {
    return inner_->apply(entries);
  }
  std::unique_ptr<RaftSnapshotBuilder> snapshot_builder() override {
    // The inner builder is obtained right away, but its build_snapshot() runs only after the gate
    // has opened.
    return std::make_unique<Builder>(inner_->snapshot_builder(), gate_);
  }
  StorageResult<void> install_snapshot(const SnapshotMeta& meta, SharedBytes data) override {
    return inner_->install_snapshot(meta, std::move(data));
  }
  StorageResult<std::optional<Snapshot>> current_snapshot() override {
    return inner_->current_snapshot();
  }

  int started() {
    std::lock_guard lock(gate_->mu);
    return gate_->started;
  }
  void open() {
    {
      // The flag is set under the mutex so that a builder cannot test it, find it false and then
      // miss the notification before it sleeps. Opening twice does no harm.
      std::lock_guard lock(gate_->mu);
      gate_->open = true;
    }
    gate_->cv.notify_all();
  }

 private:
  class Builder final : public RaftSnapshotBuilder {
   public:
    Builder(std::unique_ptr<RaftSnapshotBuilder> inner, std::shared_ptr<Gate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}
    StorageResult<Snapshot> build_snapshot() override {
      std::unique_lock lock(gate_->mu);
      // Counted before the wait, so started() includes a build that is still held at the gate.
      ++gate_->started;
      // This blocks the calling thread, not just a coroutine. Builds must therefore run on a
      // thread other than the one driving the io_context, or the test could not go on to open the
      // gate.
      gate_->cv.wait(lock, [&] { return gate_->open; });
      // Released before the real build, so started() and open() do not have to wait while the
      // snapshot is made.
      lock.unlock();
      return inner_->build_snapshot();
    }

   private:
    std::unique_ptr<RaftSnapshotBuilder> inner_;
    std::shared_ptr<Gate> gate_;
  };

  std::shared_ptr<MemStateMachine> inner_ = std::make_shared<MemStateMachine>();
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST(RaftEngine, WritesGoOnWhileASnapshotBuildsAndNoSecondBuildStarts) {
  auto sm = std::make_shared<GatedBuilds>();
  // The gate opens on every path, or the build worker would never end.
  struct OpenAtExit {
    GatedBuilds& sm;
    // Runs however the test body is left, an exception included. The state machine is declared
    // earlier and so is destroyed later, which keeps the reference valid here.
    ~OpenAtExit() { sm.open(); }
  } open_at_exit{*sm};
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config cfg = Cluster::steady();
    cfg.snapshot_logs_since_last = 10;
    cfg.max_in_snapshot_log_to_keep = 10;
    std::shared_ptr<RaftLogStorage> log = std::make_shared<MemLogStore>();
    std::shared_ptr<RaftStateMachine> machine = sm;
    // No network factory is given because node 1 is the only member and has no peer to call.
    auto created = co_await Raft::create(ex, 1, cfg, nullptr, log, machine);
    CO_ASSERT(created.has_value());
    Raft r = *created;
    const auto solo = Cluster::members({1});
    CO_ASSERT((co_await r.initialize(solo)).has_value());
    asio::steady_timer t(ex);
    while (r.metrics().state != ServerState::Leader) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // Far past the policy's 10 entries: the first build waits at the gate, every write is
    // still applied, and no further build is asked for while it waits.
    for (std::uint64_t i = 0; i < 60; ++i) {
      CO_ASSERT((co_await r.client_write(payload(i))).has_value());
    }
    EXPECT_EQ(sm->started(), 1);
    EXPECT_EQ(index_of(r.metrics().last_applied), 61u);
    EXPECT_EQ(r.metrics().snapshot, std::nullopt);

    sm->open();
    while (!r.metrics().snapshot) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // The finished build covers what was applied when it ran; the next one follows the policy.
    for (std::uint64_t i = 0; i < 80 && sm->started() < 2; ++i) {
      CO_ASSERT((co_await r.client_write(payload(100 + i))).has_value());
    }
    EXPECT_EQ(sm->started(), 2);
    co_await r.shutdown();
  });
}

TEST(RaftEngine, InvalidSettingsRefused) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config cfg;
    // Equal bounds are the edge case: the minimum must be strictly below the maximum. The maximum
    // keeps its default, which is why the expected message shows 600 twice. Creation fails, so
    // there is no engine to shut down.
    cfg.election_min_ms = cfg.election_max_ms;
    std::shared_ptr<RaftLogStorage> log = std::make_shared<MemLogStore>();
    std::shared_ptr<RaftStateMachine> sm = std::make_shared<MemStateMachine>();
    auto r = co_await Raft::create(ex, 1, cfg, nullptr, log, sm);
    CO_ASSERT(!(r.has_value()));
    EXPECT_EQ(r.error(), "election timeout: min(600) must be < max(600)");
  });
}

TEST(RaftEngine, ThreeVotersReplicateForwardAndSurviveLeaderLoss) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Cluster c{ex};
    for (NodeId id = 1; id <= 3; ++id) co_await c.start(id);
    const auto three = Cluster::members({1, 2, 3});
    // Only one node is initialised; the other two start empty and learn the membership from it.
    // The test then asks who leads instead of assuming it is node 1.
    auto init = co_await c.nodes.at(1).initialize(three);
    EXPECT_TRUE(init.has_value());
    NodeId lead = co_await c.leader();
    CO_ASSERT((lead) != (0u));
    for (std::uint64_t i = 0; i < 20; ++i) {
      auto w = co_await c.nodes.at(lead).client_write(payload(i));
      EXPECT_TRUE(w.has_value());
    }
    // Picks some node that is not the leader: 2 when node 1 leads, otherwise 1.
    NodeId follower = lead == 1 ? 2 : 1;
    auto fw = co_await c.nodes.at(follower).client_write(payload(100));
    CO_ASSERT(!(fw.has_value()));
    CO_ASSERT((fw.error().forward_to_leader()) != (nullptr));
    EXPECT_EQ(fw.error().forward_to_leader()->leader_id, lead);
    EXPECT_EQ(fw.error().forward_to_leader()->leader_node, Cluster::addr(lead));

    // The leader goes away; the other two elect one of them and keep every write.
    c.down.insert(lead);
    co_await c.nodes.at(lead).shutdown();
    NodeId next = co_await c.leader();
    CO_ASSERT((next) != (0u));
    EXPECT_NE(next, lead);
    auto w = co_await c.nodes.at(next).client_write(payload(200));
    EXPECT_TRUE(w.has_value());
    for (NodeId id = 1; id <= 3; ++id) {
      if (id == lead) continue;
      // The write returns once the new leader has applied it, but the other survivor may apply it
      // later, so both are waited for.
      bool ok = co_await c.nodes.at(id).wait_metrics(
          [&](const RaftMetrics& m) { return m.last_applied == w->log_id; }, 10s);
      EXPECT_TRUE(ok);
      // The 20 writes made under the first leader plus the one made under the second. The write
      // sent to the follower was refused and must not show up as a 22nd.
      EXPECT_EQ(c.sms.at(id)->payloads().size(), 21u);
    }
    co_await c.stop_all();
  });
}

TEST(RaftEngine, GrowsFromOneVoterToThreeAndDropsARemovedVoter) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Cluster c{ex};
    Config cfg = Cluster::steady();
    // The 200 writes below go well past this threshold, so a snapshot is built and the older log
    // is purged. Keeping only 10 entries behind it leaves a new learner unable to catch up from
    // the log alone.
    cfg.snapshot_logs_since_last = 50;  // the learners need snapshots
    cfg.max_in_snapshot_log_to_keep = 10;
    cfg.snapshot_max_chunk_size = 100;  // many chunks per snapshot
    for (NodeId id = 1; id <= 3; ++id) co_await c.start(id, cfg);
    Raft& one = c.nodes.at(1);
    const auto solo = Cluster::members({1});
    auto init = co_await one.initialize(solo);
    EXPECT_TRUE(init.has_value());
    NodeId first_leader = co_await c.leader();
    EXPECT_EQ(first_leader, 1u);
    for (std::uint64_t i = 0; i < 200; ++i) co_await one.client_write(payload(i));
    auto purged_yet = [&one] { return one.metrics().purged.has_value(); };
    // The purge happens beside the writes, not as part of them. Adding the learners before it is
    // done could let them catch up from the log, and the snapshot path would go untested.
    const bool purged = co_await c.until(purged_yet);
    EXPECT_TRUE(purged);

    // Nodes join as learners first, since the membership change further down accepts as voters
    // only nodes that are already members.
    for (NodeId id = 2; id <= 3; ++id) {
      auto r = co_await one.add_learner(id, Cluster::addr(id));
      EXPECT_TRUE(r.has_value());
    }
    // A voter that is not a member yet is refused.
    const std::set<NodeId> with_stranger{1, 2, 9}, all{1, 2, 3}, two{1, 2};
    auto bad = co_await one.change_membership(with_stranger);
    CO_ASSERT(!(bad.has_value()));
    EXPECT_NE(bad.error().to_string().find("has to be a learner"), std::string::npos);

    auto grown = co_await one.change_membership(all);
    CO_ASSERT(grown.has_value());
    CO_ASSERT(grown->membership.has_value());
    // A single set means the change is complete; during Raft's joint phase there would be two, the
    // old voters and the new.
    EXPECT_EQ(grown->membership->configs, (std::vector<std::set<NodeId>>{{1, 2, 3}}));
    auto w = co_await one.client_write(payload(500));
    CO_ASSERT(w.has_value());
    for (NodeId id = 2; id <= 3; ++id) {
      bool ok = co_await c.nodes.at(id).wait_metrics(
          [&](const RaftMetrics& m) { return m.last_applied == w->log_id; }, 10s);
      EXPECT_TRUE(ok);
      // 200 early writes plus the one after the change. The learners must end up with all of them,
      // whether they arrived in a snapshot or as log entries.
      EXPECT_EQ(c.sms.at(id)->payloads().size(), 201u);
    }

    // Node 3 keeps running after it is dropped from the membership; stop_all() is what ends it.
    auto shrunk = co_await one.change_membership(two);
    CO_ASSERT(shrunk.has_value());
    EXPECT_FALSE(shrunk->membership->nodes.contains(3));  // left out: no longer a member
    auto m = one.metrics().membership.membership;
    EXPECT_EQ(m.configs, (std::vector<std::set<NodeId>>{{1, 2}}));
    co_await c.stop_all();
  });
}

// A log store whose writes start failing on demand.
class FailingLog final : public RaftLogStorage {
 public:
  std::shared_ptr<MemLogStore> inner = std::make_shared<MemLogStore>();
  // Atomic so that the test can flip it while the engine is using the store, whichever thread the
  // writes come from.
  std::atomic<bool> broken{false};
  // The text is looked for again in the error the client receives, which shows that the cause is
  // carried all the way up.
  StorageResult<void> refuse() {
    return std::unexpected(StorageError::io(subject::Logs{}, ErrorVerb::write, "disk on fire"));
  }
  StorageResult<std::vector<Entry>> read_entries(std::uint64_t a, std::uint64_t b) override {
    return inner->read_entries(a, b);
  }
  StorageResult<LogState> log_state() override { return inner->log_state(); }
  StorageResult<std::optional<Vote>> read_vote() override { return inner->read_vote(); }
  StorageResult<void> save_vote(const Vote& v) override {
    return broken ? refuse() : inner->save_vote(v);
  }
  StorageResult<OptLogId> read_committed() override { return inner->read_committed(); }
  StorageResult<void> save_committed(const OptLogId& c) override {
    return broken ? refuse() : inner->save_committed(c);
  }
  // When broken, the entries and the flush callback are dropped: the callback is never called, and
  // the failure is reported through the return value alone.
  StorageResult<void> append(std::vector<Entry> e, LogFlushed f) override {
    return broken ? refuse() : inner->append(std::move(e), std::move(f));
  }
  // Truncating, purging and reading go on working when the store is broken; only saving the vote,
  // saving the committed id and appending fail.
  StorageResult<void> truncate(const LogId& s) override { return inner->truncate(s); }
  StorageResult<void> purge(const LogId& u) override { return inner->purge(u); }
  std::unique_ptr<RaftLogReader> reader() override { return inner->reader(); }
};

TEST(RaftEngine, StorageFailureStopsTheEngineForGood) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Cluster c{ex};
    auto failing = std::make_shared<FailingLog>();
    std::shared_ptr<RaftLogStorage> log = failing;
    std::shared_ptr<RaftStateMachine> sm = std::make_shared<MemStateMachine>();
    // The cluster serves only to back the network factory here. The node is not added to its map,
    // so the test shuts it down itself.
    std::shared_ptr<RaftNetworkFactory> net = std::make_shared<LocalNet>(c);
    Config cfg = Cluster::steady();
    auto created = co_await Raft::create(ex, 1, cfg, net, log, sm);
    CO_ASSERT(created.has_value());
    Raft r = *created;
    const auto solo = Cluster::members({1});
    auto init = co_await r.initialize(solo);
    CO_ASSERT(init.has_value());
    auto first = co_await r.client_write(payload(1));
    CO_ASSERT(first.has_value());
    // Switched on after one write has succeeded, so the failure hits a working leader and not the
    // start or the election.
    failing->broken = true;
    auto w = co_await r.client_write(payload(2));
    CO_ASSERT(!w.has_value());
    CO_ASSERT(w.error().fatal() != nullptr);
    EXPECT_TRUE(std::holds_alternative<StorageError>(w.error().fatal()->error));
    EXPECT_NE(w.error().to_string().find("disk on fire"), std::string::npos);
    // Every later call fails the same way, the peer entry points included.
    auto again = co_await r.ensure_linearizable();
    CO_ASSERT(!again.has_value());
    EXPECT_NE(again.error().fatal(), nullptr);
    // An empty request is enough, because the stored failure is what answers it. For peer calls
    // the Fatal value sits directly in the error variant.
    auto rpc = co_await r.append_entries(AppendEntriesRequest{});
    CO_ASSERT(!rpc.has_value());
    EXPECT_TRUE(std::holds_alternative<Fatal>(rpc.error().error));
    // The engine reached this state through the failure alone; shutdown() has not been called yet.
    EXPECT_EQ(r.metrics().state, ServerState::Shutdown);
    EXPECT_TRUE(r.metrics().fatal.has_value());
    co_await r.shutdown();
  });
}

TEST(RaftEngine, LinearizableReadNeedsAQuorum) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Cluster c{ex};
    for (NodeId id = 1; id <= 3; ++id) co_await c.start(id);
    const auto three = Cluster::members({1, 2, 3});
    auto init = co_await c.nodes.at(1).initialize(three);
    CO_ASSERT(init.has_value());
    NodeId lead = co_await c.leader();
    CO_ASSERT(lead != 0u);
    Raft& l = c.nodes.at(lead);
    auto ok = co_await l.ensure_linearizable();
    CO_ASSERT(ok.has_value());
    // Answered once what was committed before the call is applied here.
    EXPECT_LE(index_of(*ok), index_of(l.metrics().last_applied));
    // A follower answers with the leader to ask.
    NodeId other = lead == 1 ? 2 : 1;
    auto fw = co_await c.nodes.at(other).ensure_linearizable();
    CO_ASSERT(!fw.has_value());
    CO_ASSERT(fw.error().forward_to_leader() != nullptr);
    EXPECT_EQ(fw.error().forward_to_leader()->leader_id, lead);
    // Both followers gone: no quorum confirms the leadership.
    for (NodeId id = 1; id <= 3; ++id)
      if (id != lead) c.down.insert(id);
    auto lost = co_await l.ensure_linearizable();
    CO_ASSERT(!lost.has_value());
    EXPECT_NE(std::get_if<QuorumNotEnough>(&lost.error().error), nullptr);
    EXPECT_NE(lost.error().to_string().find("not enough for a quorum"), std::string::npos);
    // Shutdown goes through the handles and not through the network, so the nodes marked down are
    // stopped as well.
    co_await c.stop_all();
  });
}

}  // namespace
}  // namespace ruvel::raft

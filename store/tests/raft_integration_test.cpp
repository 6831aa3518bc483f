// The Raft engine over the real log store and state machine in a scratch directory: a one-voter
// group takes thousands of writes with snapshots and clamped purges, restarts on its files with
// the same rows and elects itself again.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "raft_test_util.h"
#include "ruvel/raft/raft.h"
#include "ruvel/raft/recover.h"
#include "ruvel/raft/state_machine.h"
#include "ruvel/store.h"
#include "ruvel/txn.h"
#include "ruvel/writeset.h"

namespace ruvel::raft {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ScratchDir;

#define CO_ASSERT(cond) \
  EXPECT_TRUE(cond);    \
  if (!(cond)) co_return

class NoPeers final : public RaftNetworkFactory {
  struct Client final : RaftNetwork {
    static RpcError down() { return RpcUnreachable{ErrorRecord{std::nullopt, "no peers", nullptr, {}, {}}}; }
    void vote(VoteRequest, RpcCallback<VoteResponse> d) override { d(std::unexpected(down())); }
    void append_entries(AppendEntriesRequest, RpcCallback<AppendEntriesResponse> d) override {
      d(std::unexpected(down()));
    }
    void install_snapshot(InstallSnapshotRequest, RpcCallback<InstallSnapshotResponse> d) override {
      d(std::unexpected(down()));
    }
  };

 public:
  std::unique_ptr<RaftNetwork> new_client(NodeId, const AddressRecord&) override {
    return std::make_unique<Client>();
  }
};

// What the node opens at start: the two files, the boot check, the state machine.
struct Files {
  explicit Files(const ScratchDir& dir) {
    store.emplace(*Store::open(dir.file("store.db")));
    log = std::make_shared<LogStore>(*LogStore::open(dir.file("raft.db")));
    auto repair = check_and_repair(1, *store, *log);
    EXPECT_TRUE(repair.has_value());
    if (repair) outcome = repair->to_string();
    DurableApplied durable(*read_applied(*store));
    log->set_durable(durable);
    sm = std::make_shared<StateMachine>(*StateMachine::create(
        *store, std::make_shared<std::atomic<std::uint64_t>>(0), durable, *log));
  }
  std::optional<Store> store;
  std::shared_ptr<LogStore> log;
  std::shared_ptr<StateMachine> sm;
  std::string outcome;
};

TableDef object_table() {
  return *TableDef::make("obj", {{"id", ColumnType::Text, true}, {"size", ColumnType::Int, false}},
                         {"id"});
}

SharedBytes stage(const Store& store, const std::function<void(Txn&)>& f) {
  Txn txn(store);
  f(txn);
  return shared_bytes(encode_write_set(std::move(txn).into_write_set()));
}

TEST(RaftIntegration, OneVoterWithRealStoresSnapshotsPurgesAndRestarts) {
  ScratchDir dir;
  std::vector<KeyedRow> before;
  OptLogId last_written;
  {
    asio::io_context io;
    Files f(dir);
    auto fut = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // Arguments as locals, for GCC 12.
      Config cfg;
      std::shared_ptr<RaftNetworkFactory> net = std::make_shared<NoPeers>();
      std::shared_ptr<RaftLogStorage> log = f.log;
      std::shared_ptr<RaftStateMachine> sm = f.sm;
      auto created = co_await Raft::create(ex, 1, cfg, net, log, sm);
      CO_ASSERT(created.has_value());
      Raft raft = *created;
      std::map<NodeId, AddressRecord> solo{{1, AddressRecord{"127.0.0.1:7001"}}};
      auto init = co_await raft.initialize(solo);
      CO_ASSERT(init.has_value());
      std::function<bool(const RaftMetrics&)> leads = [](const RaftMetrics& m) {
      return m.state == ServerState::Leader;
    };
      bool led = co_await raft.wait_metrics(leads, 30s);
      CO_ASSERT(led);
      auto table = stage(*f.store, [](Txn& t) { ASSERT_TRUE(t.create_table(object_table())); });
      auto w = co_await raft.client_write(table);
      CO_ASSERT(w.has_value());

      // 3000 row writes from 50 concurrent writers; adjacent appends share a durable commit.
      std::atomic<int> ok{0}, done{0};
      auto writer = [&](int k) -> asio::awaitable<void> {
        for (int i = 0; i < 60; ++i) {
          const std::string id = "k" + std::to_string(k) + "/" + std::to_string(i);
          auto ws = stage(*f.store, [&](Txn& t) {
            ASSERT_TRUE(t.upsert("obj", Row{{"id", Value::Text(id)}, {"size", Value::Int(i)}}));
          });
          auto r = co_await raft.client_write(ws);
          if (r) ++ok;
          ++done;
        }
      };
      std::vector<std::future<void>> writers;
      for (int k = 0; k < 50; ++k) writers.push_back(asio::co_spawn(ex, writer(k), asio::use_future));
      asio::steady_timer t(ex);
      while (done.load() < 3000) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      EXPECT_EQ(ok.load(), 3000);
      auto m = raft.metrics();
      last_written = m.last_applied;
      EXPECT_GE(index_of(m.last_applied), 3002u);
      // Snapshots every 1000 applied entries; the log keeps 1000 behind the last one.
      std::function<bool(const RaftMetrics&)> snapped = [](const RaftMetrics& m) {
        return index_of(m.snapshot) >= 2000;
      };
      bool snap = co_await raft.wait_metrics(snapped, 30s);
      EXPECT_TRUE(snap);
      m = raft.metrics();
      EXPECT_TRUE(m.purged.has_value());
      EXPECT_LE(index_of(m.purged) + 1000, index_of(m.snapshot));
      // The file's purge never passes the durable applied index.
      auto marker = f.log->purged();
      CO_ASSERT(marker.has_value());
      EXPECT_TRUE(marker->has_value());
      EXPECT_LE(index_of(*marker), index_of(f.log->durable().get()));
      co_await raft.shutdown();
    }, asio::use_future);
    io.run();
    fut.get();
    before = *f.store->scan_full_rows("obj");
  }
  EXPECT_EQ(before.size(), 3000u);

  // Restart on the same files: no initialise, the sole voter elects itself.
  asio::io_context io;
  Files f(dir);
  // Everything in the log was applied: the boot check calls that a log behind the store.
  EXPECT_EQ(f.outcome, "LogBehindStateMachine");
  EXPECT_EQ(*f.store->scan_full_rows("obj"), before);
  auto fut = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Config cfg;
    std::shared_ptr<RaftNetworkFactory> net = std::make_shared<NoPeers>();
    std::shared_ptr<RaftLogStorage> log = f.log;
    std::shared_ptr<RaftStateMachine> sm = f.sm;
    auto created = co_await Raft::create(ex, 1, cfg, net, log, sm);
    CO_ASSERT(created.has_value());
    Raft raft = *created;
    // How long the election takes depends on the machine: the wait only ends one that failed.
    std::function<bool(const RaftMetrics&)> leads = [](const RaftMetrics& m) {
      return m.state == ServerState::Leader;
    };
    bool led = co_await raft.wait_metrics(leads, 30s);
    CO_ASSERT(led);
    auto m = raft.metrics();
    EXPECT_GT(m.last_log_id, last_written);  // the new term's blank entry
    auto ws = stage(*f.store, [](Txn& t) {
      ASSERT_TRUE(t.upsert("obj", Row{{"id", Value::Text("after")}, {"size", Value::Int(1)}}));
    });
    auto w = co_await raft.client_write(ws);
    EXPECT_TRUE(w.has_value());
    co_await raft.shutdown();
  }, asio::use_future);
  io.run();
  fut.get();
  EXPECT_EQ(f.store->scan_full_rows("obj")->size(), 3001u);
}

}  // namespace
}  // namespace ruvel::raft

// Client writes through a one-voter Raft engine: with in-memory storage (the engine's own cost)
// and with the real log store and state machine in a scratch directory.
#include <benchmark/benchmark.h>


#include <atomic>
#include <filesystem>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ruvel/raft/log_store.h"
#include "ruvel/raft/mem_storage.h"
#include "ruvel/raft/raft.h"
#include "ruvel/raft/state_machine.h"
#include "ruvel/store.h"
#include "ruvel/writeset.h"
#include "testing/temp_dir.h"

namespace {

namespace asio = boost::asio;
using namespace ruvel;
using namespace ruvel::raft;

class NoPeers final : public RaftNetworkFactory {
 public:
  std::unique_ptr<RaftNetwork> new_client(NodeId, const AddressRecord&) override { return nullptr; }
};

// Starts a one-voter engine, then keeps `inflight` writers busy until `total` writes are
// answered. Returns false when the engine did not come up.
bool drive(std::shared_ptr<RaftLogStorage> log, std::shared_ptr<RaftStateMachine> sm,
           std::function<SharedBytes(std::uint64_t)> make, std::uint64_t total, int inflight,
           benchmark::State& state) {
  asio::io_context io(1);
  bool ok = false;
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Config cfg;
    std::shared_ptr<RaftNetworkFactory> net = std::make_shared<NoPeers>();
    auto created = co_await Raft::create(ex, 1, cfg, net, log, sm);
    if (!created) co_return;
    Raft raft = *created;
    std::map<NodeId, AddressRecord> solo{{1, AddressRecord{"127.0.0.1:7001"}}};
    co_await raft.initialize(solo);
    std::function<bool(const RaftMetrics&)> leads = [](const RaftMetrics& m) {
      return m.state == ServerState::Leader;
    };
    if (!co_await raft.wait_metrics(leads, std::chrono::seconds(5))) co_return;
    state.ResumeTiming();
    std::atomic<std::uint64_t> next{0}, done{0};
    auto writer = [&]() -> asio::awaitable<void> {
      for (std::uint64_t i; (i = next++) < total;) {
        auto ws = make(i);
        auto r = co_await raft.client_write(ws);
        if (r) ++done;
      }
    };
    for (int k = 0; k < inflight; ++k) asio::co_spawn(ex, writer(), asio::detached);
    asio::steady_timer t(ex);
    while (next.load() < total + inflight) {
      t.expires_after(std::chrono::microseconds(200));
      co_await t.async_wait(asio::use_awaitable);
    }
    state.PauseTiming();
    ok = done.load() == total;
    co_await raft.shutdown();
  };
  asio::co_spawn(io, body, asio::detached);
  io.run();
  return ok;
}

void BM_ClientWriteMemory(benchmark::State& state) {
  const std::uint64_t total = 200'000;
  const SharedBytes ws(std::vector<std::byte>(64, std::byte{7}));
  for (auto _ : state) {
    state.PauseTiming();
    auto log = std::make_shared<MemLogStore>();
    auto sm = std::make_shared<MemStateMachine>();
    sm->set_keep_payloads(false);
    if (!drive(log, sm, [&](std::uint64_t) { return ws; }, total,
               static_cast<int>(state.range(0)), state))
      state.SkipWithError("engine failed");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_ClientWriteMemory)->Arg(1)->Arg(64)->Arg(512)->UseRealTime()->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ClientWriteRealStores(benchmark::State& state) {
  const std::uint64_t total = 5000;
  for (auto _ : state) {
    state.PauseTiming();
    quorv::testing::TempDir dir;
    auto store = *Store::open(dir.file("store.db"));
    auto log = std::make_shared<LogStore>(*LogStore::open(dir.file("raft.db")));
    DurableApplied durable;
    log->set_durable(durable);
    auto sm = std::make_shared<StateMachine>(*StateMachine::create(
        store, std::make_shared<std::atomic<std::uint64_t>>(0), durable, *log));
    // One row-sized put per entry.
    auto make = [](std::uint64_t i) -> SharedBytes {
      WriteSet ws{{WriteOp::Put{"t:bench",
                                Bytes{std::uint8_t(i >> 24), std::uint8_t(i >> 16),
                                      std::uint8_t(i >> 8), std::uint8_t(i)},
                                Bytes(100, 1)}}};
      return shared_bytes(encode_write_set(ws));
    };
    if (!drive(log, sm, make, total, static_cast<int>(state.range(0)), state))
      state.SkipWithError("engine failed");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_ClientWriteRealStores)->Arg(1)->Arg(64)->Arg(256)->UseRealTime()
    ->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Blobs::put and Blobs::get of 16 MiB stripes against three fixture blob servers on loopback.
// put returns at the second acknowledgement; the third replica finishes in the background, so a
// run of puts keeps all three busy.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <random>
#include <thread>

#include "gateway/blob/blobs.h"
#include "testing/blob_server.h"

namespace {

namespace asio = boost::asio;
using quorv::gw::Blobs;
using quorv::gw::Placement;
using quorv::gw::PlacementHandle;
using quorv::testing::BlobServer;

// Size of one transfer in each benchmark here, so the three rates compare directly. The get
// benchmark also checks returned bodies against it.
constexpr std::size_t kStripe = 16u << 20;

// Three blob servers, a client and the threads that drive it. Members are destroyed in reverse
// order, so the client goes before the io_context it runs on and the servers go last. The threads
// capture `this`, so a Cluster has to stay where it was built.
struct Cluster {
  std::vector<std::unique_ptr<BlobServer>> servers;
  asio::io_context io;
  // Keeps io.run() from returning while nothing is queued: the threads start before the first
  // coroutine is spawned and sit idle between iterations.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::optional<Blobs> blobs;
  std::vector<std::uint8_t> stripe;

  explicit Cluster(unsigned client_threads) : stripe(kStripe) {
    // The fixed seed gives the same bytes on every run.
    std::mt19937_64 rng(7);
    for (auto& b : stripe) b = static_cast<std::uint8_t>(rng());
    Placement p;
    p.pg_count = 1;
    // One placement group, number 0, whose replica list the loop below fills with three addresses.
    // The list has to be complete before `p` is moved into the client.
    p.replicas = {{}};
    p.epochs = {1};
    for (int i = 0; i < 3; ++i) {
      servers.push_back(std::move(*BlobServer::start({.threads = 2, .record_requests = false})));
      p.replicas[0].push_back(servers.back()->address());
    }
    blobs.emplace(PlacementHandle(std::move(p)));
    for (unsigned i = 0; i < client_threads; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Cluster() {
    // Dropping the guard lets run() end, and stop() makes it return even with a replica write
    // still pending. The joins come before any member is destroyed, because destroying a joinable
    // std::thread terminates the process.
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

void BM_BlobsPut(benchmark::State& state) {
  const auto inflight = static_cast<std::size_t>(state.range(0));
  Cluster c(static_cast<unsigned>(inflight) + 1);
  // One id per in-flight slot: overwriting keeps the servers' memory bounded.
  std::vector<quorv::blobwire::Uuid> ids(inflight);
  for (auto& id : ids) id = quorv::blobwire::Uuid::random_v4();
  for (auto _ : state) {
    // Each put takes over its buffer, so every iteration needs fresh copies. With four in flight
    // that is 64 MiB of copying, kept off the clock.
    state.PauseTiming();
    std::vector<std::shared_ptr<const quorv::ByteBuffer>> copies;
    for (std::size_t i = 0; i < inflight; ++i)
      copies.push_back(std::make_shared<const quorv::ByteBuffer>(quorv::ByteBuffer::copy_of(c.stripe)));
    state.ResumeTiming();
    std::vector<std::future<std::expected<std::uint32_t, quorv::gw::BlobsError>>> done;
    // All puts are spawned before the first wait, so they overlap.
    for (std::size_t i = 0; i < inflight; ++i)
      done.push_back(asio::co_spawn(c.io, c.blobs->put(ids[i], std::move(copies[i])), asio::use_future));
    // SkipWithError does not leave the loop, so the remaining futures are still waited for.
    for (auto& f : done)
      if (!f.get()) state.SkipWithError("put failed");
  }
  // Counts each stripe once, not once per replica: four in flight give 64 MiB per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * inflight * kStripe));
}
// The transfers run on other threads, so wall time is used; the calling thread's CPU time would
// miss them.
BENCHMARK(BM_BlobsPut)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BlobsGet(benchmark::State& state) {
  const auto inflight = static_cast<std::size_t>(state.range(0));
  Cluster c(static_cast<unsigned>(inflight) + 1);
  std::vector<quorv::blobwire::Uuid> ids(inflight);
  for (auto& id : ids) {
    id = quorv::blobwire::Uuid::random_v4();
    // Stored directly on all three servers under group 0, the group the gets name, so whichever
    // replica is asked has the stripe.
    for (auto& s : c.servers) s->insert(0, id, c.stripe);
  }
  for (auto _ : state) {
    std::vector<std::future<std::expected<std::optional<quorv::ByteBuffer>, quorv::gw::BlobsError>>> done;
    for (std::size_t i = 0; i < inflight; ++i)
      done.push_back(asio::co_spawn(c.io, c.blobs->get(0, ids[i]), asio::use_future));
    for (auto& f : done) {
      auto r = f.get();
      // Tests in order for an error, a missing blob and a wrong length; each test guards the
      // dereference in the next.
      if (!r || !*r || (*r)->size() != kStripe) state.SkipWithError("get failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * inflight * kStripe));
}
BENCHMARK(BM_BlobsGet)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor under both: the same 16 MiB sent to three plain loopback TCP receivers (persistent
// connections, no framing, no checksums), waiting for all three.
void BM_LoopbackBaseline(benchmark::State& state) {
  using asio::ip::tcp;
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<tcp::socket> senders;
  std::vector<tcp::socket> receivers;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back(ctx);
    // The kernel completes the connection from the listen backlog, so one thread can connect and
    // then accept. Opening one connection at a time keeps senders[i] paired with receivers[i].
    senders.back().connect(acceptor.local_endpoint());
    receivers.push_back(acceptor.accept());
  }
  std::vector<std::uint8_t> stripe(kStripe, 1);
  std::vector<std::vector<std::uint8_t>> sinks(3, std::vector<std::uint8_t>(kStripe));
  for (auto _ : state) {
    // Starting and joining six threads is part of the timed work. Each read ends once its sink is
    // full, so the connections stay open for the next iteration.
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i) {
      workers.emplace_back([&, i] { asio::write(senders[i], asio::buffer(stripe)); });
      workers.emplace_back([&, i] { asio::read(receivers[i], asio::buffer(sinks[i])); });
    }
    for (auto& w : workers) w.join();
  }
  // 48 MiB cross loopback per iteration but 16 MiB are counted, matching how the put benchmark
  // counts a replicated stripe.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStripe));
}
BENCHMARK(BM_LoopbackBaseline)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

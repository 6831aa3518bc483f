// A part copy of a 1 GiB range through the gateway's blob path alone (copy_range feeding a
// StripeWriter: source blobs read one at a time, stripes stored with their running MD5), against
// a blob server that keeps its blobs on disk, and MD5 over the same bytes as the floor. The
// counter peak_rss_MiB is the process's peak so far: a path that held the range would show more
// than 1 GiB.
#include "base/crypto.h"
#include "blob/stripe_writer.h"
#include "ops/copy_ops.h"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <sys/resource.h>

#include <string>
#include <vector>

#include "ruvel/temp_dir.h"
#include "testing/blob_server.h"
#include "testing/run.h"

namespace {

using namespace quorv;
using namespace quorv::gw;

constexpr std::uint64_t kRange = 1ull << 30;

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_StreamedPartCopy(benchmark::State& state) {
  auto dir = ruvel::TempDir::create("part-copy-bench-");
  if (!dir) {
    state.SkipWithError("no temporary directory");
    return;
  }
  quorv::testing::BlobServerOptions options;
  options.dir = dir->path();
  options.record_requests = false;
  auto server = quorv::testing::BlobServer::start(options);
  if (!server) {
    state.SkipWithError(("blob server: " + server.error()).c_str());
    return;
  }
  Placement placement;
  placement.replicas = {{(*server)->address()}};
  placement.epochs = {0};
  placement.pg_count = 1;
  const auto blobs = std::make_shared<const Blobs>(PlacementHandle(std::move(placement)));
  const auto inflight = InflightBlobs::create();

  // One stripe-sized blob named 65 times: a source of 1 GiB + 16 MiB without seeding it all. The
  // range starts 3 MiB in, so no stripe of the copy lines up with a source blob.
  const Uuid source_blob = Uuid::random_v4();
  (*server)->insert(0, source_blob, std::vector<std::uint8_t>(kStripeSize, 0x5a));
  const std::vector<BlobRef> manifest(kRange / kStripeSize + 1, BlobRef{0, source_blob, kStripeSize});
  const ByteRange range{3ull << 20, (3ull << 20) + kRange - 1};

  boost::asio::io_context io;
  std::size_t stripes = 0;
  for (auto _ : state) {
    auto copied = quorv::testing::run_until_done(io, [&]() -> Task<std::expected<StripedData, std::string>> {
      StripeWriter writer(blobs, *inflight);
      auto fed = co_await copy_range(*blobs, manifest, range, writer);
      if (!fed) {
        writer.abandon();
        const RangeCopyError& e = fed.error();
        co_return std::unexpected(e.kind == RangeCopyError::Kind::Store ? e.store.message : e.message);
      }
      auto done = co_await writer.finish();
      if (!done) co_return std::unexpected(std::move(done.error().message));
      co_return std::move(*done);
    }());
    if (!copied) {
      state.SkipWithError(("part copy failed: " + copied.error()).c_str());
      break;
    }
    stripes = copied->manifest.size();
    copied->registration.settle();
    for (const BlobRef& ref : copied->manifest) (*server)->erase(ref.pg, ref.blob);  // keep the disk small
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRange));
  state.counters["stripes_per_copy"] = static_cast<double>(stripes);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_StreamedPartCopy)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The floor: MD5 over the same number of bytes, already in memory.
void BM_Md5Only(benchmark::State& state) {
  const std::string blob(kStripeSize, 'q');
  for (auto _ : state) {
    Md5 h;
    for (std::uint64_t done = 0; done < kRange; done += blob.size()) h.update(blob);
    benchmark::DoNotOptimize(h.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRange));
}
BENCHMARK(BM_Md5Only)->Unit(benchmark::kMillisecond);

}  // namespace

// UploadPartCopy of a 1 GiB range through the gateway's PUT entry point, against a blob server
// that keeps its blobs on disk, so the resident size measured is the gateway's own working set.
// The counter peak_rss_MiB is the process's peak during the copy alone (the peak is reset just
// before it); a copy that buffered its range would show more than 1 GiB.
#include "gateway/frame/authenticate.h"
#include "gateway/index/index_store.h"
#include "gateway/ops/routes.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "ruvel/temp_dir.h"
#include "testing/blob_server.h"
#include "testing/control_plane.h"
#include "testing/run.h"

namespace {

using namespace quorv;
using namespace quorv::gw;

constexpr std::uint64_t kBlob = 16ull << 20;
constexpr int kBlobs = 64;  // 1 GiB

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  return quorv::testing::run_on(io, std::move(task));
}

void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_UploadPartCopyOneGiB(benchmark::State& state) {
  auto dir = *ruvel::TempDir::create("part-copy-bench-");
  std::filesystem::create_directories(dir.path() / "node");
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });

  ruvel::NodeConfig config{
      .id = 1,
      .listener = boost::asio::ip::tcp::acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0}),
      .data_dir = dir.path() / "node"};
  auto built = run(io, ruvel::Node::build(std::move(config)));
  if (!built) {
    state.SkipWithError(("node: " + built.error().to_string()).c_str());
    work.reset();
    thread.join();
    return;
  }
  std::shared_ptr<ruvel::Node> node(std::move(*built));
  std::vector<std::pair<std::uint64_t, boost::asio::ip::tcp::endpoint>> voters{{1, node->addr()}};
  (void)run(io, node->initialize_voters(voters));
  (void)run(io, node->wait_for_leader(std::chrono::seconds(10)));
  (void)run(io, ensure_index_tables(*node));

  quorv::testing::BlobServerOptions blob_options;
  blob_options.dir = dir.path() / "blobs";
  blob_options.record_requests = false;
  auto blobs = std::move(*quorv::testing::BlobServer::start(blob_options));
  auto cplane = std::move(*quorv::testing::ControlPlane::start());
  (void)cplane->set_state(R"({"projects": {"p1": [{"spec": {"name": "b1"}}]}})");

  Placement placement;
  placement.replicas = {{blobs->address()}};
  placement.epochs = {0};
  placement.pg_count = 1;
  auto app = std::make_shared<AppState>();
  app->index_store = std::make_shared<IndexStore>(node);
  app->blob_store = std::make_shared<Blobs>(PlacementHandle(placement));
  app->bucket_resolver = *BucketResolver::create(cplane->url(), cplane->token());
  app->key_resolver = *KeyResolver::create(cplane->url(), cplane->token(), {}, {});
  app->internal_token = "tok";
  const EntryPoints entry = handlers::entry_points(app);

  // One 16 MiB blob named 64 times: a 1 GiB source without 1 GiB of seeding.
  const Uuid source_blob = Uuid::random_v4();
  blobs->insert(0, source_blob, std::vector<std::uint8_t>(kBlob, 0x5a));
  std::vector<BlobRef> manifest(kBlobs, BlobRef{0, source_blob, kBlob});
  S3Object source;
  source.id = S3Object::oid("b1", "src");
  source.bucket = "b1";
  source.key = "src";
  source.size = static_cast<std::int64_t>(kBlob * kBlobs);
  source.etag = "x";
  source.set_manifest(manifest);
  (void)run(io, app->index_store->put(source));
  S3MultipartUpload upload;
  upload.id = "bench-upload";
  upload.bucket = "b1";
  upload.key = "dst";
  (void)run(io, app->index_store->put_upload(upload));

  double peak = 0;
  for (auto _ : state) {
    reset_peak_rss();
    StringBodyReader body("");
    Request req;
    req.method = "PUT";
    req.target = "/b1/dst?partNumber=1&uploadId=bench-upload";
    req.headers = {{"host", "s3.test"},
                   {"x-quorv-internal", "tok"},
                   {"x-quorv-project", "p1"},
                   {"x-amz-copy-source", "b1/src"},
                   {"x-amz-copy-source-range", "bytes=3-1073741823"}};
    req.body = &body;
    const Response r = run(io, entry.put(req));
    if (r.status != 200) state.SkipWithError(("part copy failed: " + r.body).c_str());
    peak = std::max(peak, peak_rss_mib());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlob * kBlobs));
  state.counters["peak_rss_MiB"] = peak;

  run(io, node->shutdown());
  app.reset();
  node.reset();
  work.reset();
  thread.join();
}
BENCHMARK(BM_UploadPartCopyOneGiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

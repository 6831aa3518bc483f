// UploadPartCopy of a 1 GiB range through the gateway's PUT entry point, against a blob server
// that keeps its blobs on disk, so the resident size measured is the gateway's own working set.
// The counter peak_rss_MiB is the process's peak during the copy alone (the peak is reset just
// before it); a copy that buffered its range would show more than 1 GiB.
#include "gateway/index/index_store.h"
#include "gateway/stack/gateway_stack.h"
#include "proc_status.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace quorv;
using namespace quorv::gw;
using quorv::bench::reset_peak_rss;

constexpr std::uint64_t kBlob = 16ull << 20;
constexpr int kBlobs = 64;  // 1 GiB

double peak_rss_mib() { return static_cast<double>(quorv::bench::peak_rss_kib()) / 1024.0; }

void BM_UploadPartCopyOneGiB(benchmark::State& state) {
  gw::testing::StackOptions options;
  options.blobs_on_disk = true;
  auto stack = gw::testing::GatewayStack::start(options);
  if (!stack) {
    state.SkipWithError(("gateway stack: " + stack.error()).c_str());
    return;
  }
  gw::testing::GatewayStack& s = **stack;

  // One 16 MiB blob named 64 times: a 1 GiB source without 1 GiB of seeding.
  const Uuid source_blob = Uuid::random_v4();
  s.blob_server().insert(0, source_blob, std::vector<std::uint8_t>(kBlob, 0x5a));
  std::vector<BlobRef> manifest(kBlobs, BlobRef{0, source_blob, kBlob});
  const S3Object source =
      S3Object::written_now("b1", "src", static_cast<std::int64_t>(kBlob * kBlobs), "x", "", manifest);
  (void)s.run(s.index().put(source));
  S3MultipartUpload upload;
  upload.id = "bench-upload";
  upload.bucket = "b1";
  upload.key = "dst";
  (void)s.run(s.index().put_upload(upload));

  double peak = 0;
  for (auto _ : state) {
    reset_peak_rss();
    StringBodyReader body("");
    Request req;
    req.method = "PUT";
    req.target = "/b1/dst?partNumber=1&uploadId=bench-upload";
    req.headers = {{"host", "s3.test"},
                   {"x-quorv-internal", std::string(gw::testing::kInternalToken)},
                   {"x-quorv-project", "p1"},
                   {"x-amz-copy-source", "b1/src"},
                   {"x-amz-copy-source-range", "bytes=3-1073741823"}};
    req.body = &body;
    const Response r = s.send(req);
    if (r.status != 200) state.SkipWithError(("part copy failed: " + r.body).c_str());
    peak = std::max(peak, peak_rss_mib());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlob * kBlobs));
  state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(BM_UploadPartCopyOneGiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

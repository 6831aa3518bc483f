// A part copy of a large range streamed blob by blob: the span plan, the slices and the stripe
// cutter with its running MD5, against hashing the same bytes alone. The peak resident size
// counter shows that a 1 GiB range never holds more than a blob and a stripe at a time.
#include "base/crypto.h"
#include "gateway/blob/spans.h"
#include "gateway/blob/striping.h"
#include "gateway/ops/put_plan.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <vector>

namespace {

using namespace quorv;
using namespace quorv::gw;

constexpr std::uint64_t kRange = 1ull << 30;

// Stands in for a blob fetched from a server: a fresh buffer per fetch.
std::string fetch_blob(std::size_t index, std::uint64_t len) {
  std::string b(len, static_cast<char>('a' + index % 26));
  return b;
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_StreamedPartCopy(benchmark::State& state) {
  // A source of 1 GiB + 5 MiB in 16 MiB stripes; the range starts 3 MiB in, so no stripe of the
  // copy lines up with a source blob.
  const std::uint64_t offset = 3ull << 20;
  std::vector<std::uint64_t> lengths;
  std::uint64_t size = 0;
  for (const StripeExtent& e : stripe_plan(kRange + (5ull << 20))) {
    lengths.push_back(e.len);
    size += e.len;
  }
  std::size_t stripes = 0;
  for (auto _ : state) {
    StripeCutter cutter;
    for (const BlobSlice& s : blobs_in_span(lengths, size, offset, offset + kRange - 1)) {
      const std::string blob = fetch_blob(s.index, lengths[s.index]);
      const auto piece = slice_piece({reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()}, s);
      std::string_view rest(reinterpret_cast<const char*>(piece.data()), piece.size());
      while (!rest.empty()) {
        if (auto stripe = cutter.push(rest)) {
          benchmark::DoNotOptimize(stripe->data());
          ++stripes;
        }
      }
    }
    auto tail = cutter.finish();
    benchmark::DoNotOptimize(tail.etag);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRange));
  state.counters["stripes_per_copy"] = static_cast<double>(stripes) / static_cast<double>(state.iterations());
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_StreamedPartCopy)->Unit(benchmark::kMillisecond);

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

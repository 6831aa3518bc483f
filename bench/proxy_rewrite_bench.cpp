// Rewriting a provider's listing: the whole document is held and copied once, so throughput
// should stay flat from a small page to the 16 MiB limit.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "proxy/rewrite.h"

namespace {

using quorv::proxy::RewriteNames;

// A ListObjectsV2 page of `entries` keys under the physical bucket's name.
std::string listing(std::size_t entries) {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>phys-bucket</Name><Prefix></Prefix><KeyCount>1000</KeyCount><MaxKeys>1000</MaxKeys>"
      "<IsTruncated>false</IsTruncated>";
  for (std::size_t i = 0; i < entries; ++i)
    fmt::format_to(std::back_inserter(doc),
                   "<Contents><Key>phys-bucket/photos/2026/{:08}&amp;x.jpg</Key>"
                   "<LastModified>2026-12-13T01:54:00.000Z</LastModified><ETag>&quot;{:032x}&quot;</ETag>"
                   "<Size>{}</Size><StorageClass>STANDARD</StorageClass></Contents>",
                   i, i * 2654435761u, i * 977);
  return doc + "</ListBucketResult>";
}

void BM_RewriteListing(benchmark::State& state) {
  const std::string doc = listing(static_cast<std::size_t>(state.range(0)));
  const RewriteNames names{"phys-bucket", "photos", "s3.provider.test", "gw.example"};
  for (auto _ : state) {
    auto out = quorv::proxy::rewrite_xml(doc, names);
    if (!out) state.SkipWithError("rewrite failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
// 1000 keys is one page of a listing; 65,000 is just under the 16 MiB limit.
BENCHMARK(BM_RewriteListing)->Arg(1000)->Arg(65000)->Unit(benchmark::kMillisecond);

}  // namespace

// The pure parts of object operations whose cost grows with data: the ETag (MD5) of a body, which
// bounds PUT throughput on one core, and the listing walk over many keys.
#include "base/crypto.h"
#include "gateway/blob/stripes.h"
#include "gateway/ops/list_objects.h"
#include "gateway/ops/put_plan.h"
#include "gateway/ops/range.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

using namespace quorv::gw;

void BM_EtagOf(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131);
  for (auto _ : state) {
    quorv::Md5 h;
    h.update(data);
    benchmark::DoNotOptimize(etag_hex(h.finish()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EtagOf)->Arg(4 << 10)->Arg(64 << 20);

class VectorSource : public ObjectPageSource {
 public:
  explicit VectorSource(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  std::expected<std::vector<ListedObject>, ObjectPageError> page(std::string_view prefix,
                                                                 std::optional<std::string_view> start_after,
                                                                 std::size_t limit) override {
    auto it = start_after ? std::upper_bound(keys_.begin(), keys_.end(), *start_after)
                          : std::lower_bound(keys_.begin(), keys_.end(), prefix);
    std::vector<ListedObject> out;
    for (; it != keys_.end() && out.size() < limit && (it->starts_with(prefix) || *it < prefix); ++it) {
      out.push_back({*it, "0123456789abcdef0123456789abcdef", 1024, 1'700'000'000'000'000'000});
    }
    return out;
  }

 private:
  std::vector<std::string> keys_;
};

std::vector<std::string> keys(int dirs, int per_dir) {
  std::vector<std::string> out;
  for (int d = 0; d < dirs; ++d)
    for (int f = 0; f < per_dir; ++f) out.push_back("dir" + std::to_string(10000 + d) + "/file" + std::to_string(100000 + f));
  return out;
}

// 1000 flat keys per request: one full page and the document.
void BM_ListFlatPage(benchmark::State& state) {
  VectorSource source(keys(1, 5000));
  const QueryMap query = {{"list-type", "2"}};
  for (auto _ : state) benchmark::DoNotOptimize(list_objects_answer("bucket", query, source));
}
BENCHMARK(BM_ListFlatPage);

// A delimiter listing whose common prefixes each hold many keys: every key is read.
void BM_ListDelimiterGroups(benchmark::State& state) {
  VectorSource source(keys(100, static_cast<int>(state.range(0))));
  const QueryMap query = {{"delimiter", "/"}};
  for (auto _ : state) benchmark::DoNotOptimize(list_objects_answer("bucket", query, source));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100 * state.range(0));
}
BENCHMARK(BM_ListDelimiterGroups)->Arg(100)->Arg(1000);

}  // namespace

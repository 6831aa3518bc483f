// The proxy's request-body adapters against plain OpenSSL SHA-256 over the same bytes, the cost
// neither can avoid: aws-chunked deframing with every chunk signature checked, and the payload
// digest check with its hold-back. Bodies are generated as they are read, so the heap figures
// show what the adapter itself holds, and they must not grow with the body.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>

#include "base/crypto.h"
#include "proxy/bodyhash.h"
#include "proxy/chunked.h"
#include "testing/body.h"
#include "testing/run.h"

namespace {

using namespace quorv;
namespace sig = quorv::sigv4;  // the shared signing core, not a verifier's
using namespace quorv::proxy;

constexpr std::size_t kFrame = 64u << 10;  // data bytes per frame and per read
constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

const std::string& block() {
  static const std::string b = testing::pattern(kFrame, 7);
  return b;
}

Authenticated signed_auth() {
  return Authenticated{"AKIAIOSFODNN7EXAMPLE",
                       std::string(64, 'a'),
                       "20130524T000000Z",
                       "20130524/us-east-1/s3/aws4_request",
                       PayloadHash{PayloadHash::Kind::StreamingSigned, {}},
                       sig::signing_key(kSecret, "20130524", "us-east-1", "s3")};
}

// A signed aws-chunked body of `total` decoded bytes, one frame per read. Every frame carries the
// same data, so the source signs each with the data's digest taken once (the decoder still hashes
// every byte); a signer that hashed each frame would double the cost measured.
class SignedBodySource final : public ByteStream {
 public:
  SignedBodySource(const Authenticated& a, std::uint64_t total)
      : key_(a.signing_key), previous_(a.seed_signature), left_(total) {
    head_ = "AWS4-HMAC-SHA256-PAYLOAD\n" + a.amz_date + "\n" + a.scope + "\n";
  }

  Task<StreamItem> next() override {
    if (done_) co_return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kFrame));
    const std::string_view data = std::string_view(block()).substr(0, n);
    const std::string& data_hash = n == kFrame ? block_hash() : empty_hash();
    previous_ = hex_lower(hmac_sha256(key_, head_ + previous_ + "\n" + empty_hash() + "\n" + data_hash));
    std::string item = fmt::format("{:x};chunk-signature={}\r\n", n, previous_);
    item.append(data).append("\r\n");
    left_ -= n;
    done_ = n == 0;
    co_return item;
  }

 private:
  static const std::string& block_hash() {
    static const std::string h = hex_lower(sha256(block()));
    return h;
  }
  static const std::string& empty_hash() {
    static const std::string h = hex_lower(sha256(""));
    return h;
  }

  Sha256Digest key_;
  std::string head_;
  std::string previous_;
  std::uint64_t left_;
  bool done_ = false;
};

// `total` plain bytes in reads of kFrame.
class PlainBodySource final : public ByteStream {
 public:
  explicit PlainBodySource(std::uint64_t total) : left_(total) {}

  Task<StreamItem> next() override {
    if (left_ == 0) co_return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kFrame));
    left_ -= n;
    co_return std::string(block().substr(0, n));
  }

 private:
  std::uint64_t left_;
};

std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Reads the stream to its end; with `heap_peak`, also the largest heap in use between reads.
std::uint64_t drain(ByteStream& s, std::size_t* heap_peak = nullptr) {
  return testing::run_sync([&]() -> Task<std::uint64_t> {
    std::uint64_t n = 0;
    while (true) {
      StreamItem item = co_await s.next();
      if (!item || !*item) co_return item ? n : ~std::uint64_t{0};
      n += (*item)->size();
      if (heap_peak) *heap_peak = std::max(*heap_peak, heap_in_use());
    }
  }());
}

// Seconds for OpenSSL SHA-256 over `total` bytes fed in reads of kFrame.
double sha256_seconds(std::uint64_t total) {
  const auto start = std::chrono::steady_clock::now();
  Sha256 h;
  for (std::uint64_t done = 0; done < total; done += kFrame)
    h.update(std::string_view(block()).substr(0, std::min<std::uint64_t>(kFrame, total - done)));
  benchmark::DoNotOptimize(h.finish());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Figures next to the adapter's own: SHA-256 throughput in the same run, the ratio of the
// adapter's throughput to it, and the heap the adapter held above what was in use before.
void report(benchmark::State& state, std::uint64_t total, double adapter_seconds, std::size_t heap_before,
            std::size_t heap_peak) {
  double best_sha = sha256_seconds(total);
  for (int i = 0; i < 2; ++i) best_sha = std::min(best_sha, sha256_seconds(total));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  state.counters["sha256_MBps"] = static_cast<double>(total) / best_sha / 1e6;
  state.counters["adapter_MBps"] = static_cast<double>(total) / adapter_seconds / 1e6;
  state.counters["ratio_vs_sha256"] = best_sha / adapter_seconds;
  state.counters["heap_held_KiB"] = static_cast<double>(heap_peak > heap_before ? heap_peak - heap_before : 0) / 1024;
}

void BM_DeframeSigned(benchmark::State& state) {
  const std::uint64_t total = static_cast<std::uint64_t>(state.range(0)) << 20;
  const Authenticated a = signed_auth();
  double best = 1e9;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto s = deframe(std::make_unique<SignedBodySource>(a, total), a, total);
    if (drain(*s) != total) state.SkipWithError("deframing failed");
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const std::size_t before = heap_in_use();
  std::size_t peak = before;
  auto s = deframe(std::make_unique<SignedBodySource>(a, total), a, total);
  drain(*s, &peak);
  report(state, total, best, before, peak);
}
BENCHMARK(BM_DeframeSigned)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_VerifyingPlain(benchmark::State& state) {
  const std::uint64_t total = static_cast<std::uint64_t>(state.range(0)) << 20;
  Sha256 h;
  for (std::uint64_t done = 0; done < total; done += kFrame) h.update(block());
  const std::string digest = hex_lower(h.finish());
  double best = 1e9;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto s = verifying(std::make_unique<PlainBodySource>(total), digest);
    if (drain(*s) != total) state.SkipWithError("verification failed");
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const std::size_t before = heap_in_use();
  std::size_t peak = before;
  auto s = verifying(std::make_unique<PlainBodySource>(total), digest);
  drain(*s, &peak);
  report(state, total, best, before, peak);
}
BENCHMARK(BM_VerifyingPlain)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// proxy_transfer: PUT and GET of one large object through the gateway's proxy and, with the same
// client in the same run, straight to the provider behind it; prints each path's throughput, the
// proxy's share of the direct figure, and the gateway's peak resident memory.
//
// Run it on the fixtures, in a release build:
//   QUORV_FIXTURE_PROXY=1 QUORV_FIXTURE_PROVIDER_KEEP=16777216 testing/clients/run_on_fixtures.sh
//     build/release build/release/bench/proxy_transfer
// or let it start them itself, as bench/run-all does: proxy_transfer --run-all [--long]; it then
// prints BENCH lines and fails only when a transfer fails.
// Options (defaults from the environment that run_on_fixtures.sh sets):
//   --proxy ADDR:PORT             the gateway's S3 listener (QUORV_S3_ADDRESS)
//   --direct ADDR:PORT            the provider (QUORV_S3_PROVIDER_ADDRESS)
//   --bucket NAME                 the proxied bucket (QUORV_S3_BUCKET)
//   --physical-bucket NAME        its name at the provider (QUORV_S3_PROVIDER_BUCKET)
//   --size BYTES                  object size, suffixes KiB MiB GiB (default 1GiB)
//   --rounds N                    rounds of a PUT and its GETs on each path (default 2)
//   --gets N                      GETs after each PUT (default 10)
//   --gateway-pid PID             whose peak resident memory is read (QUORV_S3_GATEWAY_PID)
//   --check                       exit 1 when the proxy is below 70 % of direct or above 128 MiB
//   --run-all [--long]            on a stack of its own with a proxy (unless already on one),
//                                 BENCH lines; --long runs more rounds
// Keys: QUORV_S3_ACCESS_KEY_ID / QUORV_S3_SECRET_ACCESS_KEY for the gateway,
// QUORV_S3_PROVIDER_ACCESS_KEY_ID / QUORV_S3_PROVIDER_SECRET_ACCESS_KEY for the provider.
// Loopback throughput on a shared machine swings by 2x from one transfer to the next, so each
// path's figure is the median of its transfers, and the best is shown beside it.
#include "proc_status.h"
#include "testing/s3_client.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quorv::testing::Addressing;
using quorv::testing::Credentials;
using quorv::testing::Endpoint;
using quorv::testing::Payload;
using quorv::testing::S3Client;
using quorv::testing::S3Request;

std::string env_or(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::optional<std::uint64_t> parse_size(std::string_view s) {
  std::uint64_t unit = 1;
  for (const auto& [suffix, mult] : {std::pair<std::string_view, std::uint64_t>{"GiB", 1ull << 30},
                                     {"MiB", 1ull << 20},
                                     {"KiB", 1ull << 10}}) {
    if (s.ends_with(suffix)) {
      unit = mult;
      s.remove_suffix(suffix.size());
      break;
    }
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n * unit;
}

std::optional<Endpoint> endpoint_of(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const int port = std::atoi(address.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return std::nullopt;
  return Endpoint{address.substr(0, colon), static_cast<std::uint16_t>(port), "", Addressing::Path};
}

// The gateway's peak memory, where its process is known.
bool reset_peak_rss(const std::string& pid) { return !pid.empty() && quorv::bench::reset_peak_rss(pid); }
std::uint64_t peak_rss_kib(const std::string& pid) { return pid.empty() ? 0 : quorv::bench::peak_rss_kib(pid); }

struct Path {
  const char* name;
  S3Client client;
  std::string bucket;
  std::vector<double> puts, gets;  // MiB/s, one per transfer
  std::uint64_t put_rss_kib = 0, get_rss_kib = 0;  // the gateway's peak during this path's transfers
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

double best(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

double mib_per_s(std::uint64_t bytes, std::chrono::steady_clock::duration d) {
  const double secs = std::chrono::duration<double>(d).count();
  return secs > 0 ? static_cast<double>(bytes) / (1 << 20) / secs : 0;
}

bool transfer(Path& p, const std::string& key, std::uint64_t size, int gets, const std::string& gateway_pid) {
  reset_peak_rss(gateway_pid);
  const auto t0 = std::chrono::steady_clock::now();
  auto put = p.client.send_stream({"PUT", p.bucket, key, {}, {}}, Payload::unsigned_payload(),
                                  quorv::testing::cyclic_source(quorv::testing::pattern(1 << 20, 9), size), size);
  const auto t1 = std::chrono::steady_clock::now();
  if (!put || put->status != 200) {
    std::fprintf(stderr, "%s PUT failed: %s\n", p.name,
                 put ? (std::to_string(put->status) + " " + put->body).c_str() : put.error().to_string().c_str());
    return false;
  }
  p.put_rss_kib = std::max(p.put_rss_kib, peak_rss_kib(gateway_pid));
  p.puts.push_back(mib_per_s(size, t1 - t0));
  std::printf("  %-6s PUT %8.1f MiB/s ", p.name, mib_per_s(size, t1 - t0));
  std::fflush(stdout);
  for (int g = 0; g < gets; ++g) {
    reset_peak_rss(gateway_pid);
    std::uint64_t got_bytes = 0;
    const auto t2 = std::chrono::steady_clock::now();
    auto get = p.client.send({"GET", p.bucket, key, {}, {}}, Payload::unsigned_payload(), {},
                             [&](std::string_view piece) { got_bytes += piece.size(); });
    const auto t3 = std::chrono::steady_clock::now();
    if (!get || get->status != 200 || got_bytes != size) {
      std::fprintf(stderr, "%s GET failed: %s (%llu of %llu bytes)\n", p.name,
                   get ? std::to_string(get->status).c_str() : get.error().to_string().c_str(),
                   static_cast<unsigned long long>(got_bytes), static_cast<unsigned long long>(size));
      return false;
    }
    p.get_rss_kib = std::max(p.get_rss_kib, peak_rss_kib(gateway_pid));
    p.gets.push_back(mib_per_s(size, t3 - t2));
    std::printf(" GET %8.1f MiB/s", mib_per_s(size, t3 - t2));
  }
  std::printf("\n");
  std::fflush(stdout);
  return true;
}

int usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: proxy_transfer [--proxy ADDR:PORT] [--direct ADDR:PORT] [--bucket NAME] "
               "[--physical-bucket NAME] [--size BYTES] [--rounds N] [--gets N] [--gateway-pid PID] [--check] "
               "[--run-all [--long]]\n",
               why);
  return 2;
}

std::string size_label(std::uint64_t size) {
  for (const auto& [suffix, mult] : {std::pair<const char*, std::uint64_t>{"GiB", 1ull << 30},
                                     {"MiB", 1ull << 20},
                                     {"KiB", 1ull << 10}})
    if (size % mult == 0) return std::to_string(size / mult) + suffix;
  return std::to_string(size) + "B";
}

// Set while this program runs on the stack it started for itself.
constexpr const char* kOwnStack = "QUORV_PROXY_TRANSFER_OWN_STACK";

// bench/run-all starts every load program on a stack without a proxy: start one with a proxy
// and the fixture provider, and run again on it. Returns only when that cannot be done.
int rerun_on_proxy_stack(int argc, char** argv) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "proxy_transfer: cannot find its own executable: %s\n", ec.message().c_str());
    return 1;
  }
  // The build tree's layout: <build>/bench/proxy_transfer.
  const std::string build = self.parent_path().parent_path().string();
  const std::string script = QUORV_FIXTURES_SCRIPT;
  ::setenv(kOwnStack, "1", 1);
  ::setenv("QUORV_FIXTURE_PROXY", "1", 1);
  // Large objects are generated when read, not held by the provider.
  ::setenv("QUORV_FIXTURE_PROVIDER_KEEP", "16777216", 1);
  std::vector<std::string> args = {script, build, self.string()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(script.c_str(), cargs.data());
  std::fprintf(stderr, "proxy_transfer: cannot run %s: %s\n", script.c_str(), std::strerror(errno));
  return 1;
}

void bench_line(const std::string& name, double value, const char* unit, const std::string& rest) {
  std::printf("BENCH %s %.1f %s%s\n", name.c_str(), value, unit, rest.c_str());
}

std::string rss_field(std::uint64_t kib) {
  return kib > 0 ? " rss_mib=" + std::to_string((kib + 1023) / 1024) : "";
}

}  // namespace

int main(int argc, char** argv) {
  std::string proxy = env_or("QUORV_S3_ADDRESS"), direct = env_or("QUORV_S3_PROVIDER_ADDRESS");
  std::string bucket = env_or("QUORV_S3_BUCKET"), physical = env_or("QUORV_S3_PROVIDER_BUCKET");
  std::string pid = env_or("QUORV_S3_GATEWAY_PID");
  std::uint64_t size = 1ull << 30;
  int rounds = 2, gets = 10;
  bool check = false, run_all = false, long_run = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--check" || arg == "--run-all" || arg == "--long") {
      (arg == "--check" ? check : arg == "--run-all" ? run_all : long_run) = true;
      continue;
    }
    if (i + 1 >= argc) return usage("missing value");
    const std::string value = argv[++i];
    if (arg == "--proxy") proxy = value;
    else if (arg == "--direct") direct = value;
    else if (arg == "--bucket") bucket = value;
    else if (arg == "--physical-bucket") physical = value;
    else if (arg == "--gateway-pid") pid = value;
    else if (arg == "--rounds") rounds = std::atoi(value.c_str());
    else if (arg == "--gets") gets = std::atoi(value.c_str());
    else if (arg == "--size") {
      const auto s = parse_size(value);
      if (!s || *s == 0) return usage("bad --size");
      size = *s;
    } else {
      return usage("unknown argument");
    }
  }
  if (run_all && direct.empty()) {
    if (std::getenv(kOwnStack)) return usage("the stack started for the run has no provider");
    return rerun_on_proxy_stack(argc, argv);
  }
  if (run_all && long_run) rounds = std::max(rounds, 4);
  const auto proxy_ep = endpoint_of(proxy), direct_ep = endpoint_of(direct);
  if (!proxy_ep || !direct_ep || bucket.empty() || physical.empty() || rounds < 1 || gets < 1)
    return usage("the proxy and direct addresses and both bucket names are required");

  const Credentials tenant{env_or("QUORV_S3_ACCESS_KEY_ID"), env_or("QUORV_S3_SECRET_ACCESS_KEY")};
  const Credentials provider{env_or("QUORV_S3_PROVIDER_ACCESS_KEY_ID", "PROVIDERKEY"),
                             env_or("QUORV_S3_PROVIDER_SECRET_ACCESS_KEY", "provider-secret")};
  quorv::testing::HttpClientOptions http;
  http.timeout = std::chrono::minutes(5);
  http.buffer_size = 1 << 20;
  Path paths[] = {{"direct", S3Client(*direct_ep, provider, http), physical},
                  {"proxy", S3Client(*proxy_ep, tenant, http), bucket}};

  std::printf("proxy_transfer: %llu bytes, %d rounds\n", static_cast<unsigned long long>(size), rounds);
  const std::string key = "proxy-transfer/" + std::to_string(::getpid());
  for (int r = 0; r < rounds; ++r) {
    // Alternate which path goes first so neither always meets a warm or a cold machine.
    for (int j = 0; j < 2; ++j) {
      Path& p = paths[(r + j) % 2];
      if (!transfer(p, key, size, gets, pid)) return 1;
    }
  }
  for (Path& p : paths) p.client.send({"DELETE", p.bucket, key, {}, {}});

  const double put[2] = {median(paths[0].puts), median(paths[1].puts)};
  const double get[2] = {median(paths[0].gets), median(paths[1].gets)};
  const double put_ratio = put[1] / put[0];
  const double get_ratio = get[1] / get[0];
  const std::uint64_t rss_kib = std::max(paths[1].put_rss_kib, paths[1].get_rss_kib);
  for (const Path& p : paths)
    std::printf("%-6s PUT median %.1f best %.1f MiB/s  GET median %.1f best %.1f MiB/s\n", p.name, median(p.puts),
                best(p.puts), median(p.gets), best(p.gets));
  std::printf("proxy/direct PUT %.0f %%  GET %.0f %%  (target >= 70 %%)\n", put_ratio * 100, get_ratio * 100);
  if (rss_kib > 0)
    std::printf("gateway peak resident %.1f MiB (target < 128 MiB)\n", static_cast<double>(rss_kib) / 1024);
  else
    std::printf("gateway peak resident: unknown (no --gateway-pid)\n");
  const bool met = put_ratio >= 0.7 && get_ratio >= 0.7 && (rss_kib == 0 || rss_kib < 128 * 1024);
  std::printf("%s\n", met ? "targets met" : "targets missed");
  if (run_all) {
    const std::string label = size_label(size);
    const struct {
      const char* op;
      double direct, proxied, ratio;
      std::uint64_t rss_kib;
    } figures[] = {{"put", put[0], put[1], put_ratio, paths[1].put_rss_kib},
                   {"get", get[0], get[1], get_ratio, paths[1].get_rss_kib}};
    for (const auto& f : figures) {
      const std::string base = std::string("proxy/") + f.op + "-" + label;
      bench_line(base + "/direct", f.direct, "MiB/s", " ceiling=loopback # median; same client, straight to the provider");
      bench_line(base + "/proxied", f.proxied, "MiB/s",
                 " ceiling=loopback" + rss_field(f.rss_kib) + " of_direct=" + std::to_string(std::lround(f.ratio * 100)) + "%");
      bench_line(base + "/proxied-of-direct", f.ratio * 100, "%", " # of the medians; target >= 70 %, gateway under 128 MiB");
    }
  }
  return check && !met ? 1 : 0;
}

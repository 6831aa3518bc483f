// The object index at a million objects in one bucket, on a one-voter node with real files.
// The index is seeded straight into the store file (no S3, no Raft), then the node starts on it
// and the run measures: one snapshot build on an idle node (size and time), PUTs from concurrent
// writers while builds run (latency and throughput, split by whether a build was running, and
// the longest time the applied index stood still), a 1000-key ListObjects page from the middle
// of the keyspace idle and under load, and the process's memory. Before the load, on the idle
// node: a PUT's index work with and without a bucket quota, a ListMultipartUploads of the bucket
// beside 1000 uploads in ten buckets, and the peak memory of one maintenance pass. Last, with the node stopped,
// the state machine alone: applies of 64-row entries, first by themselves, then beside
// snapshot builds that run back to back (no Raft log, no network).
//
//   index_million [--objects N] [--clients C] [--seconds S] [--builds B] [--dir PATH]
//                 [--snapshot-logs N] [--costs-only]
//   index_million --run-all [--long]
//
// --costs-only stops after the idle-node costs. The load runs for S seconds and on until B builds fell inside it (at most 4 S). Every figure
// is printed as a BENCH line (bench/README.md). --run-all takes the defaults (--long: a longer
// load and more builds); the index sets up its own files, so the fixture stack bench/run-all
// starts around it is not used. Measured by hand in a release build; the figures of a shared
// machine are indicative only.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proc_status.h"

#include "base/log.h"
#include "gateway/cplane/placement.h"
#include "gateway/index/index_store.h"
#include "gateway/index/records.h"
#include "index/maintenance.h"
#include "ruvel/node.h"
#include "ruvel/raft/log_store.h"
#include "ruvel/raft/state_machine.h"
#include "ruvel/store.h"
#include "ruvel/txn.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using quorv::gw::IndexStore;
using quorv::gw::S3MultipartUpload;
using quorv::gw::S3Object;

constexpr std::string_view kBucket = "bench";
// Uploads in progress, spread evenly over kBucket and nine more buckets.
constexpr int kUploads = 1000;
constexpr int kUploadBuckets = 10;

struct Options {
  std::uint64_t objects = 1'000'000;
  int clients = 64;
  double seconds = 20;
  std::size_t builds = 3;
  std::filesystem::path dir;
  // Log entries between snapshots; a huge value gives a control run without builds.
  std::uint64_t snapshot_logs = 1000;
  bool costs_only = false;
};

// The directory this run made for its files; removed however the run ends (half a gigabyte):
// std::exit destroys it too.
std::optional<quorv::testing::TempDir> scratch;

void remove_scratch() { scratch.reset(); }

[[noreturn]] void die(std::string_view what) {
  std::fprintf(stderr, "index_million: %.*s\n", static_cast<int>(what.size()), what.data());
  remove_scratch();
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--run-all") continue;  // the defaults are the short run
    if (a == "--costs-only") {
      o.costs_only = true;
      continue;
    }
    if (a == "--long") {
      o.seconds = 60;
      o.builds = 6;
      continue;
    }
    if (i + 1 >= argc) die("missing value after " + std::string(a));
    const char* v = argv[++i];
    if (a == "--objects") o.objects = std::strtoull(v, nullptr, 10);
    else if (a == "--clients") o.clients = std::atoi(v);
    else if (a == "--seconds") o.seconds = std::atof(v);
    else if (a == "--builds") o.builds = std::strtoull(v, nullptr, 10);
    else if (a == "--dir") o.dir = v;
    else if (a == "--snapshot-logs") o.snapshot_logs = std::strtoull(v, nullptr, 10);
    else die("unknown option " + std::string(a));
  }
  if (o.objects < 2 || o.clients < 1 || o.seconds <= 0 || o.snapshot_logs == 0) die("bad option value");
  return o;
}

// Keys in 1000 "folders"; seeded key n sorts at position n.
std::string seeded_key(std::uint64_t n) {
  char key[96];
  std::snprintf(key, sizeof key, "photos/2026/%06llu/IMG_%09llu.jpeg",
                static_cast<unsigned long long>(n / 1000), static_cast<unsigned long long>(n));
  return key;
}

S3Object object_for(std::string key, std::uint64_t n) {
  S3Object o;
  o.id = S3Object::oid(kBucket, key);
  o.bucket = std::string(kBucket);
  o.key = std::move(key);
  o.size = static_cast<std::int64_t>(4096 + n % 100'000);
  o.etag = "9e107d9d372bb6826bd81d3542a419d6";
  o.content_type = "image/jpeg";
  char manifest[160];
  std::snprintf(manifest, sizeof manifest,
                "[{\"pg\":%llu,\"blob\":\"%08llx-1b4e-4d3a-9c1f-6a2b3c4d5e6f\",\"len\":%lld}]",
                static_cast<unsigned long long>(n % 256), static_cast<unsigned long long>(n),
                static_cast<long long>(o.size));
  o.manifest_json = manifest;
  o.created_at = quorv::gw::now_ns();
  return o;
}

std::string upload_bucket(int n) {
  return n % kUploadBuckets == 0 ? std::string(kBucket) : "uploads-" + std::to_string(n % kUploadBuckets);
}

S3MultipartUpload upload_for(int n) {
  S3MultipartUpload u;
  char id[40];
  std::snprintf(id, sizeof id, "%08x-7c2a-4f0e-8d1b-2a3b4c5d6e7f", static_cast<unsigned>(n));
  u.id = id;
  u.bucket = upload_bucket(n);
  u.key = "videos/" + std::to_string(n) + ".mp4";
  u.content_type = "video/mp4";
  u.created_at = quorv::gw::now_ns();
  return u;
}

std::uint64_t status_kib(std::string_view field) { return quorv::bench::status_kib("self", field); }

double mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

std::uint64_t file_bytes(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// Writes the four index tables and `count` objects straight into the store file.
void seed(const std::filesystem::path& dir, std::uint64_t count) {
  auto store = ruvel::Store::open(dir / ruvel::kStoreFileName);
  if (!store) die("open store: " + store.error().to_string());
  {
    ruvel::Txn txn(*store);
    for (auto def : {S3Object::table_def(), quorv::gw::S3MultipartUpload::table_def(),
                     quorv::gw::S3MultipartPart::table_def(),
                     quorv::gw::S3DeleteManifest::table_def()}) {
      if (auto r = txn.create_table(std::move(def)); !r) die("create: " + r.error().to_string());
    }
    if (auto r = store->apply_write_set(std::move(txn).into_write_set(), {}); !r)
      die("create: " + r.error().to_string());
  }
  {
    ruvel::Txn txn(*store);
    for (int n = 0; n < kUploads; ++n) {
      if (auto r = txn.insert(S3MultipartUpload::TABLE, upload_for(n).to_row()); !r)
        die("seed upload: " + r.error().to_string());
    }
    if (auto r = store->apply_write_set(std::move(txn).into_write_set(), {}); !r)
      die("seed upload: " + r.error().to_string());
  }
  constexpr std::uint64_t kBatch = 20'000;
  for (std::uint64_t first = 0; first < count; first += kBatch) {
    ruvel::Txn txn(*store);
    for (std::uint64_t n = first; n < std::min(count, first + kBatch); ++n) {
      if (auto r = txn.insert(S3Object::TABLE, object_for(seeded_key(n), n).to_row()); !r)
        die("seed: " + r.error().to_string());
    }
    if (auto r = store->apply_write_set(std::move(txn).into_write_set(), {}); !r)
      die("seed: " + r.error().to_string());
  }
  if (auto r = store->put_meta({}); !r) die("flush: " + r.error().to_string());
}

struct Sample {
  Clock::time_point start;
  Clock::duration took;
};

struct Window {
  Clock::time_point start, end;
};

struct Percentiles {
  std::size_t count = 0;
  double p50 = 0, p99 = 0, max = 0;  // milliseconds
};

Percentiles percentiles(std::vector<double> ms) {
  Percentiles p;
  p.count = ms.size();
  if (ms.empty()) return p;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  p.p50 = at(0.50);
  p.p99 = at(0.99);
  p.max = ms.back();
  return p;
}

double to_ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Watches the engine's snapshot and the log's "built snapshot" events: a build ends when the
// snapshot moves and began `duration_ms` before.
class BuildWatch {
 public:
  explicit BuildWatch(ruvel::Node& node) : node_(node) {
    thread_ = std::thread([this] { run(); });
  }
  ~BuildWatch() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
  }

  std::vector<Window> windows() const {
    std::lock_guard lock(mu_);
    return windows_;
  }
  std::vector<std::uint64_t> bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  std::uint64_t peak_rss_kib() const { return peak_rss_kib_; }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return windows_.size();
  }
  // Intervals longer than 20 ms in which the applied index did not move.
  std::vector<Window> apply_gaps() const {
    std::lock_guard lock(mu_);
    return gaps_;
  }

  // Waits until at least `n` builds finished.
  bool wait_for(std::size_t n, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (windows().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  void run() {
    std::size_t seen = 0;
    std::uint64_t applied = node_.applied_index();
    auto moved = Clock::now();
    while (!stop_) {
      std::this_thread::sleep_for(1ms);
      peak_rss_kib_ = std::max<std::uint64_t>(peak_rss_kib_, status_kib("VmRSS:"));
      auto built = capture_.find("built snapshot");
      const auto now = Clock::now();
      std::lock_guard lock(mu_);
      if (const auto a = node_.applied_index(); a != applied) {
        if (now - moved > 20ms) gaps_.push_back({moved, now});
        applied = a;
        moved = now;
      }
      for (; seen < built.size(); ++seen) {
        const auto ms = std::strtoull(built[seen].field("duration_ms").value_or("0").c_str(), nullptr, 10);
        windows_.push_back({now - std::chrono::milliseconds(ms), now});
        bytes_.push_back(std::strtoull(built[seen].field("bytes").value_or("0").c_str(), nullptr, 10));
      }
    }
  }

  ruvel::Node& node_;
  quorv::log::Capture capture_;
  mutable std::mutex mu_;
  std::vector<Window> windows_;
  std::vector<std::uint64_t> bytes_;
  std::vector<Window> gaps_;
  std::atomic<std::uint64_t> peak_rss_kib_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool overlaps(const Sample& s, const std::vector<Window>& windows) {
  const auto end = s.start + s.took;
  return std::any_of(windows.begin(), windows.end(),
                     [&](const Window& w) { return s.start < w.end && end > w.start; });
}

// One figure as bench/run-all reads it: `extra` holds key=value pairs and a "# note".
void figure(std::string_view name, double value, std::string_view unit, std::string_view extra = {}) {
  std::printf("BENCH index-million/%.*s %.2f %.*s%s%.*s\n", static_cast<int>(name.size()), name.data(),
              value, static_cast<int>(unit.size()), unit.data(), extra.empty() ? "" : " ",
              static_cast<int>(extra.size()), extra.data());
  std::fflush(stdout);
}

// p50, p99 and max of a latency distribution, and with `seconds` its rate (one row per put).
void latency_figures(const std::string& name, const Percentiles& p, std::string_view extra,
                     std::optional<double> seconds = std::nullopt) {
  if (seconds && *seconds > 0)
    figure(name + "/throughput", static_cast<double>(p.count) / *seconds, "rows/s",
           "ceiling=sqlite " + std::string(extra));
  figure(name + "/p50", p.p50, "ms", extra);
  figure(name + "/p99", p.p99, "ms", extra);
  figure(name + "/max", p.max, "ms", extra);
}

class Runner {
 public:
  Runner() {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runner() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  template <class F>
  auto run(F body) {
    using T = typename decltype(body())::value_type;
    std::promise<T> done;
    asio::co_spawn(io_, std::move(body), [&done](std::exception_ptr e, T v) {
      if (e) std::abort();
      done.set_value(std::move(v));
    });
    return done.get_future().get();
  }

  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

// Pages of 1000 keys after the middle of the keyspace.
Percentiles list_pages(const IndexStore& index, std::uint64_t objects, int pages) {
  const std::string middle = seeded_key(objects / 2);
  std::vector<double> ms;
  for (int i = 0; i < pages; ++i) {
    const auto t0 = Clock::now();
    auto page = index.list_objects_page(kBucket, "", middle, 1000);
    ms.push_back(to_ms(Clock::now() - t0));
    if (!page || page->size() != 1000) die("list page failed");
  }
  return percentiles(std::move(ms));
}

// The bucket's usage as a PUT's quota check reads it.
std::optional<std::int64_t> quota_usage(const IndexStore& index) { return index.bucket_usage(kBucket).value_or(0); }

// Writes of new keys through the index, each after `before` (the quota check's read, or nothing).
template <class Before>
Percentiles timed_puts(Runner& rt, IndexStore& index, std::uint64_t& next, int count, Before before) {
  std::vector<double> ms;
  rt.run([&]() -> asio::awaitable<int> {
    for (int i = 0; i < count; ++i) {
      const std::uint64_t n = next++;
      const S3Object row = object_for(seeded_key(n), n);
      const auto t0 = Clock::now();
      before();
      auto put = co_await index.put(row);
      ms.push_back(to_ms(Clock::now() - t0));
      if (!put) die("put: " + put.error().to_string());
    }
    co_return 0;
  });
  return percentiles(std::move(ms));
}

// What the idle node pays in memory for one maintenance pass whose blob servers never answer (so
// the pass is its reading of the index), for a PUT with and without a quota, and for a
// ListMultipartUploads.
void index_costs(Runner& rt, const std::shared_ptr<IndexStore>& index, std::uint64_t objects, std::uint64_t& next) {
  char text[160];
  quorv::gw::Placement placement;
  placement.pg_count = 256;
  placement.replicas.assign(placement.pg_count, {"127.0.0.1:1"});
  placement.epochs.assign(placement.pg_count, 1);
  auto maintenance = quorv::gw::Maintenance::create(index, quorv::gw::PlacementHandle(placement), nullptr);
  ::malloc_trim(0);  // what seeding freed would otherwise hide the pass's own growth
  const std::uint64_t base_kib = status_kib("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again from here
  const auto start = Clock::now();
  rt.run([&]() -> asio::awaitable<int> {
    auto pass = co_await maintenance->run_once();
    if (!pass) die("maintenance pass: " + pass.error());
    co_return 0;
  });
  const double took = to_ms(Clock::now() - start);
  const std::uint64_t peak_kib = status_kib("VmHWM:");
  std::snprintf(text, sizeof text, "rss_mib=%.0f took_ms=%.0f # %llu objects; above the %.0f MiB before the pass",
                mib(peak_kib), took, static_cast<unsigned long long>(objects), mib(base_kib));
  figure("maintenance/peak-growth", mib(peak_kib > base_kib ? peak_kib - base_kib : 0), "MiB", text);

  const Percentiles plain = timed_puts(rt, *index, next, 20, [] {});
  const Percentiles quota = timed_puts(rt, *index, next, 3, [&] {
    const auto usage = quota_usage(*index);
    if (!usage || *usage <= 0) die("no bucket usage");
  });
  std::snprintf(text, sizeof text, "# index work of one PUT, %llu objects in the bucket",
                static_cast<unsigned long long>(objects));
  latency_figures("put-cost/no-quota", plain, text);
  latency_figures("put-cost/quota", quota, text);

  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    auto uploads = index->list_uploads(kBucket);
    ms.push_back(to_ms(Clock::now() - t0));
    if (!uploads || uploads->size() != kUploads / kUploadBuckets) die("list uploads failed");
  }
  std::snprintf(text, sizeof text, "# %d of %d uploads in %d buckets, %llu objects", kUploads / kUploadBuckets,
                kUploads, kUploadBuckets, static_cast<unsigned long long>(objects));
  latency_figures("list-uploads", percentiles(std::move(ms)), text);
}

// Applies of 64-row entries on the state machine over the node's files, for `seconds`, with or
// without a thread that builds snapshots back to back; the time of each apply call.
struct ApplyFigures {
  Percentiles alone, beside;
  int builds = 0;
};

ApplyFigures apply_phase(const std::filesystem::path& dir, std::uint64_t objects, double seconds) {
  namespace raft = ruvel::raft;
  // A snapshot build the stopped node had begun holds its files until it ends.
  const auto open_released = [](auto open) {
    const auto until = Clock::now() + 60s;
    for (;;) {
      auto opened = open();
      if (opened || Clock::now() >= until) return opened;
      std::this_thread::sleep_for(100ms);
    }
  };
  auto store = open_released([&] { return ruvel::Store::open(dir / ruvel::kStoreFileName); });
  if (!store) die("open store: " + store.error().to_string());
  auto log = open_released([&] { return raft::LogStore::open(dir / ruvel::kRaftLogFileName); });
  if (!log) die("open log: " + log.error().to_string());
  auto applied = raft::read_applied(*store);
  if (!applied || !*applied) die("no applied entry");
  raft::DurableApplied durable(*applied);
  log->set_durable(durable);
  auto sm = raft::StateMachine::create(*store, nullptr, durable, *log);
  if (!sm) die("state machine: " + sm.error().to_string());
  raft::LogId next = **applied;
  std::mt19937_64 rng(7);
  std::uint64_t written = 0;

  auto run = [&](bool with_builds, int& builds) {
    std::atomic<bool> stop{false};
    std::thread builder;
    if (with_builds) {
      builder = std::thread([&] {
        while (!stop) {
          if (!sm->builder().build_snapshot()) die("build failed");
          ++builds;
        }
      });
    }
    std::vector<double> ms;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(seconds));
    while (Clock::now() < until) {
      ruvel::Txn txn(*store);
      for (int i = 0; i < 64; ++i) {
        const std::uint64_t n = rng() % objects;
        std::string key = seeded_key(n) + ".a" + std::to_string(written++);
        if (auto r = txn.upsert(S3Object::TABLE, object_for(std::move(key), n).to_row()); !r)
          die("stage: " + r.error().to_string());
      }
      const auto bytes = ruvel::encode_write_set(std::move(txn).into_write_set());
      ++next.index;
      const auto* p = reinterpret_cast<const std::byte*>(bytes.data());
      const std::vector<raft::Entry> entry{
          {next, raft::NormalPayload{raft::SharedBytes(std::vector<std::byte>(p, p + bytes.size()))}}};
      const auto t0 = Clock::now();
      if (!sm->apply(entry)) die("apply failed");
      ms.push_back(to_ms(Clock::now() - t0));
    }
    stop = true;
    if (builder.joinable()) builder.join();
    return percentiles(std::move(ms));
  };
  ApplyFigures f;
  int none = 0;
  f.alone = run(false, none);
  f.beside = run(true, f.builds);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  quorv::log::set_filter("warn");

  std::filesystem::path dir = opt.dir;
  if (dir.empty()) {
    scratch.emplace("index-million-");
    dir = scratch->path();
  }
  std::filesystem::create_directories(dir);

  std::printf("index_million: %llu objects in one bucket, %d writers, %.0f s of load\n",
              static_cast<unsigned long long>(opt.objects), opt.clients, opt.seconds);
  auto t0 = Clock::now();
  seed(dir, opt.objects);
  std::printf("  seeded in %.1f s; store file %.1f MiB\n", to_ms(Clock::now() - t0) / 1000,
              static_cast<double>(file_bytes(dir / ruvel::kStoreFileName)) / (1 << 20));
  const std::uint64_t rss_before_node = status_kib("VmRSS:");

  Runner rt;
  std::shared_ptr<ruvel::Node> node = rt.run([&]() -> asio::awaitable<std::shared_ptr<ruvel::Node>> {
    ruvel::NodeConfig config{
        .id = 1,
        .listener = asio::ip::tcp::acceptor(
            rt.io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        .data_dir = dir,
        .snapshot_logs = opt.snapshot_logs};
    auto built = co_await ruvel::Node::build(std::move(config));
    if (!built) die("node: " + built.error().to_string());
    std::shared_ptr<ruvel::Node> n = std::move(*built);
    std::vector<std::pair<std::uint64_t, asio::ip::tcp::endpoint>> voters{{1, n->addr()}};
    if (!co_await n->initialize_voters(voters)) die("initialize voters");
    if (!co_await n->wait_for_leader(10s)) die("no leader");
    n->set_write_timeout(10s);
    co_return n;
  });
  auto shared_index = std::make_shared<IndexStore>(node);
  IndexStore& index = *shared_index;
  std::uint64_t next = opt.objects;
  index_costs(rt, shared_index, opt.objects, next);
  if (opt.costs_only) {
    rt.run([&]() -> asio::awaitable<int> {
      co_await node->shutdown();
      co_return 0;
    });
    remove_scratch();
    return 0;
  }
  BuildWatch watch(*node);

  const Percentiles list_idle = list_pages(index, opt.objects, 50);

  // One writer until the first build has run on an otherwise idle node.
  std::optional<Window> idle_build;
  std::uint64_t idle_bytes = 0;
  if (opt.snapshot_logs <= 100'000) {
    t0 = Clock::now();
    rt.run([&]() -> asio::awaitable<int> {
      while (watch.windows().empty() && Clock::now() - t0 < 120s) {
        const std::uint64_t n = next++;
        if (auto r = co_await index.put(object_for(seeded_key(n), n)); !r) die("put: " + r.error().to_string());
      }
      co_return 0;
    });
    if (!watch.wait_for(1, 120s)) die("no snapshot was built");
    idle_build = watch.windows().front();
    idle_bytes = watch.bytes().front();
  }

  // Concurrent writers of new keys spread over the keyspace, and a lister beside them, for the
  // set time and on until enough builds fell inside it.
  const auto load_start = Clock::now();
  const auto load_time = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.seconds));
  const std::size_t builds_before = watch.count();
  std::atomic<bool> load_over{false};
  const auto loading = [&] {
    if (load_over) return false;
    const auto now = Clock::now();
    if (now < load_start + load_time) return true;
    if (watch.count() < builds_before + opt.builds && now < load_start + 4 * load_time) return true;
    load_over = true;
    return false;
  };
  std::vector<std::vector<Sample>> samples(static_cast<std::size_t>(opt.clients));
  std::vector<double> list_busy_ms;
  std::atomic<int> failures{0};
  rt.run([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = quorv::async::make_oneshot<int>();
    auto left = std::make_shared<std::atomic<int>>(opt.clients + 1);
    auto finish = [&, left]() mutable {
      if (--*left == 0) tx.send(0);
    };
    for (int c = 0; c < opt.clients; ++c) {
      asio::co_spawn(ex, [&, c, finish]() mutable -> asio::awaitable<void> {
        std::mt19937_64 rng(static_cast<std::uint64_t>(c) + 1);
        auto& mine = samples[static_cast<std::size_t>(c)];
        while (loading()) {
          const std::uint64_t n = rng() % opt.objects;
          std::string key = seeded_key(n) + ".w" + std::to_string(c) + "-" + std::to_string(mine.size());
          const auto start = Clock::now();
          auto r = co_await index.put(object_for(std::move(key), n));
          mine.push_back({start, Clock::now() - start});
          if (!r) ++failures;
        }
        finish();
      }, asio::detached);
    }
    asio::co_spawn(ex, [&, finish]() mutable -> asio::awaitable<void> {
      asio::steady_timer timer(ex);
      const std::string middle = seeded_key(opt.objects / 2);
      while (loading()) {
        const auto start = Clock::now();
        auto page = index.list_objects_page(kBucket, "", middle, 1000);
        list_busy_ms.push_back(to_ms(Clock::now() - start));
        if (!page) ++failures;
        timer.expires_after(100ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      finish();
    }, asio::detached);
    co_await rx.async_receive(asio::use_awaitable);
    co_return 0;
  });
  const auto load_end = Clock::now();
  const double load_seconds = to_ms(load_end - load_start) / 1000;
  watch.wait_for(watch.windows().size(), 0s);
  std::this_thread::sleep_for(50ms);
  watch.stop();

  const auto windows = watch.windows();
  std::vector<double> during, outside;
  Clock::duration build_time{};
  std::size_t builds_in_load = 0;
  for (const auto& w : windows) {
    if (w.end <= load_start || w.start >= load_end) continue;
    ++builds_in_load;
    build_time += std::min(w.end, load_end) - std::max(w.start, load_start);
  }
  for (const auto& per_client : samples) {
    for (const Sample& s : per_client) {
      (overlaps(s, windows) ? during : outside).push_back(to_ms(s.took));
    }
  }
  const double building_s = to_ms(build_time) / 1000;

  char text[160];
  if (idle_build) {
    std::snprintf(text, sizeof text, "# idle node, %llu objects",
                  static_cast<unsigned long long>(opt.objects));
    figure("snapshot/size", static_cast<double>(idle_bytes) / (1 << 20), "MiB", text);
    figure("snapshot/build", to_ms(idle_build->end - idle_build->start), "ms", text);
  }
  std::snprintf(text, sizeof text, "rss_mib=%.0f # %d writers, %.0f s, %zu builds ran %.1f s of it",
                mib(watch.peak_rss_kib()), opt.clients, load_seconds, builds_in_load, building_s);
  latency_figures("put/no-build", percentiles(outside), text, load_seconds - building_s);
  latency_figures("put/during-build", percentiles(during), text, building_s);
  double gap_during = 0, gap_outside = 0;
  for (const Window& g : watch.apply_gaps()) {
    if (g.end <= load_start || g.start >= load_end) continue;
    const Sample as_sample{g.start, g.end - g.start};
    double& worst = overlaps(as_sample, windows) ? gap_during : gap_outside;
    worst = std::max(worst, to_ms(g.end - g.start));
  }
  figure("apply-gap/during-build/max", gap_during, "ms", "# longest the applied index stood still under load");
  figure("apply-gap/no-build/max", gap_outside, "ms", "# longest the applied index stood still under load");
  latency_figures("list-1000/idle", list_idle, "# a page from the middle of the keyspace");
  latency_figures("list-1000/under-load", percentiles(list_busy_ms), "# beside the writers");
  for (std::size_t i = 0; i < windows.size(); ++i) {
    std::printf("build %zu: %.1f MiB in %.0f ms\n", i + 1,
                static_cast<double>(watch.bytes()[i]) / (1 << 20), to_ms(windows[i].end - windows[i].start));
  }
  std::snprintf(text, sizeof text, "rss_mib=%.0f # after seeding %.0f MiB; high-water mark of the run",
                mib(status_kib("VmHWM:")), mib(rss_before_node));
  figure("memory/peak-rss", mib(status_kib("VmHWM:")), "MiB", text);

  rt.run([&]() -> asio::awaitable<int> {
    co_await node->shutdown();
    co_return 0;
  });
  node.reset();
  index = IndexStore(nullptr);
  const double apply_seconds = std::min(opt.seconds, 15.0);
  const ApplyFigures applies = apply_phase(dir, opt.objects, apply_seconds);
  std::snprintf(text, sizeof text, "# state machine alone, 64-row entries, %.0f s", apply_seconds);
  latency_figures("apply/alone", applies.alone, text);
  std::snprintf(text, sizeof text, "# state machine, 64-row entries beside %d back-to-back builds",
                applies.builds);
  latency_figures("apply/beside-builds", applies.beside, text);
  remove_scratch();
  if (failures) die(std::to_string(failures.load()) + " operations failed under load");
  return 0;
}

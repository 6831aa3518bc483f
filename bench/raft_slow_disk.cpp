// Three database nodes on loopback whose Raft log files sync slowly, as a shared disk under load
// does. The group forms on fast disks; then every sync of every node's Raft log file takes
// between --min-ms and --max-ms (240 to 440 ms by default) for --seconds (30), while writers
// upsert rows through whichever node leads. Figures: the writes acknowledged in that window and
// per second, the leadership changes (a new leader or a new term) seen in it, how far the term
// climbed, the longest time without an agreed leader, and the write latencies. Last, the disks are fast again and one
// write must go through.
//
//   raft_slow_disk [--seconds S] [--min-ms A] [--max-ms B] [--writers W]
//   raft_slow_disk --run-all [--long]
//
// Every figure is printed as a BENCH line (bench/README.md); --long slows the disks for 60 s.
// The nodes set up their own files and ports; the fixture stack bench/run-all starts is unused.
// Timing-dependent by nature: measured by hand, never a pass/fail gate.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "ruvel/node_test_util.h"
#include "ruvel/node.h"
#include "ruvel/temp_dir.h"
#include "slow_sync_vfs.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using ruvel::test::Item;
using ruvel::test::Runner;

struct Options {
  double seconds = 30;
  std::uint32_t min_ms = 240;
  std::uint32_t max_ms = 440;
  int writers = 8;
};

void figure(std::string_view name, double value, std::string_view unit,
            std::string_view note = {}) {
  std::printf("BENCH raft-slow-disk/%.*s %.2f %.*s%s%.*s\n", static_cast<int>(name.size()),
              name.data(), value, static_cast<int>(unit.size()), unit.data(),
              note.empty() ? "" : " # ", static_cast<int>(note.size()), note.data());
  std::fflush(stdout);
}

class Group {
 public:
  explicit Group(const std::filesystem::path& dir) : dir_(dir) {}

  bool start() {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      std::filesystem::create_directories(dir_ / ("n" + std::to_string(i + 1)));
      auto config = ruvel::test::node_config(runner_.io(), i + 1,
                                             dir_ / ("n" + std::to_string(i + 1)));
      config.raft_log_options.vfs = ruvel::test::SlowSyncVfs::kName;
      auto built = ruvel::test::build_node(runner_, std::move(config));
      if (!built) {
        std::fprintf(stderr, "node %zu: %s\n", i + 1, built.error().to_string().c_str());
        return false;
      }
      nodes_[i] = std::move(*built);
      nodes_[i]->set_write_timeout(10s);
    }
    std::vector<std::pair<std::uint64_t, asio::ip::tcp::endpoint>> voters;
    for (std::size_t i = 0; i < nodes_.size(); ++i) voters.emplace_back(i + 1, nodes_[i]->addr());
    auto init = runner_.run(nodes_[0]->initialize_voters(voters));
    if (!init) {
      std::fprintf(stderr, "initialise: %s\n", init.error().to_string().c_str());
      return false;
    }
    return true;
  }

  void stop() {
    for (auto& n : nodes_) {
      if (!n) continue;
      runner_.run(n->shutdown());
      n.reset();
    }
  }

  // The node that leads by its own metrics and that every node names: (index, term).
  std::optional<std::pair<std::size_t, std::uint64_t>> agreed_leader() const {
    std::optional<std::pair<std::size_t, std::uint64_t>> leader;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const auto m = nodes_[i]->metrics();
      if (m.state == ruvel::raft::ServerState::Leader) leader = std::pair{i, m.current_term};
    }
    if (!leader) return std::nullopt;
    for (const auto& n : nodes_) {
      const auto m = n->metrics();
      if (m.current_leader != leader->first + 1) return std::nullopt;
    }
    return leader;
  }

  // Every node that leads by its own metrics, as (index, term); and the highest term of all.
  std::vector<std::pair<std::size_t, std::uint64_t>> leaders(std::uint64_t& top_term) const {
    std::vector<std::pair<std::size_t, std::uint64_t>> out;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const auto m = nodes_[i]->metrics();
      top_term = std::max(top_term, m.current_term);
      if (m.state == ruvel::raft::ServerState::Leader) out.emplace_back(i, m.current_term);
    }
    return out;
  }

  std::optional<std::size_t> wait_leader(std::chrono::milliseconds limit) const {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (auto l = agreed_leader()) return l->first;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // One upsert through the node that leads now; false when it was refused or timed out.
  bool write(std::size_t writer, std::uint64_t seq) {
    std::optional<std::size_t> target;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
      if (nodes_[i]->metrics().state == ruvel::raft::ServerState::Leader) target = i;
    if (!target) return false;
    Item it{"w" + std::to_string(writer) + "-" + std::to_string(seq), "g",
            static_cast<std::int64_t>(seq)};
    return runner_.run(nodes_[*target]->upsert(it)).has_value();
  }

  bool create_table() {
    auto l = wait_leader(30s);
    if (!l) return false;
    return runner_.run(nodes_[*l]->create_table(Item::table_def())).has_value();
  }

 private:
  std::filesystem::path dir_;
  Runner runner_;
  std::array<std::unique_ptr<ruvel::Node>, 3> nodes_;
};

int run(const Options& o) {
  auto& vfs = ruvel::test::SlowSyncVfs::instance();
  vfs.set_delay(0, 0);
  auto tmp = ruvel::TempDir::create("raft-slow-disk");
  if (!tmp) {
    std::fprintf(stderr, "no scratch directory: %s\n", tmp.error().to_string().c_str());
    return 1;
  }
  Group g(tmp->path());
  if (!g.start() || !g.create_table()) return 1;

  vfs.set_delay(o.min_ms, o.max_ms);
  const std::uint64_t syncs_before = vfs.syncs();
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> acked{0}, refused{0};
  std::mutex lat_mu;
  std::vector<double> latencies_ms;
  std::vector<std::thread> writers;
  const auto start = Clock::now();
  for (int w = 0; w < o.writers; ++w) {
    writers.emplace_back([&, w] {
      for (std::uint64_t seq = 0; !stop; ++seq) {
        const auto t0 = Clock::now();
        if (g.write(static_cast<std::size_t>(w), seq)) {
          ++acked;
          std::lock_guard lock(lat_mu);
          latencies_ms.push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        } else {
          ++refused;
          std::this_thread::sleep_for(20ms);
        }
      }
    });
  }
  // Leadership sampled every 10 ms: every (leader, term) any node claims, and how long the
  // nodes went without agreeing on one.
  std::set<std::pair<std::size_t, std::uint64_t>> leaderships;
  auto leaderless_since = std::optional<Clock::time_point>{};
  Clock::duration longest_leaderless{};
  std::uint64_t first_term = 0, last_term = 0;
  for (const auto& l : g.leaders(first_term)) leaderships.insert(l);
  last_term = first_term;
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(o.seconds));
  while (Clock::now() < end) {
    for (const auto& l : g.leaders(last_term)) leaderships.insert(l);
    if (g.agreed_leader()) {
      if (leaderless_since) {
        longest_leaderless = std::max(longest_leaderless, Clock::now() - *leaderless_since);
        leaderless_since.reset();
      }
    } else if (!leaderless_since) {
      leaderless_since = Clock::now();
    }
    std::this_thread::sleep_for(10ms);
  }
  if (leaderless_since)
    longest_leaderless = std::max(longest_leaderless, Clock::now() - *leaderless_since);
  const std::uint64_t acked_in_window = acked.load();
  const std::uint64_t syncs = vfs.syncs() - syncs_before;
  stop = true;
  vfs.set_delay(0, 0);
  for (auto& t : writers) t.join();

  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto pct = [&](double p) {
    if (latencies_ms.empty()) return 0.0;
    return latencies_ms[std::min(latencies_ms.size() - 1,
                                 static_cast<std::size_t>(p * latencies_ms.size()))];
  };
  const std::string shape = "flush=" + std::to_string(o.min_ms) + "-" + std::to_string(o.max_ms) +
                            "ms seconds=" + std::to_string(static_cast<int>(o.seconds)) +
                            " writers=" + std::to_string(o.writers);
  figure("acked-writes", static_cast<double>(acked_in_window), "writes", shape);
  figure("acked-writes-per-second", static_cast<double>(acked_in_window) / o.seconds, "writes/s");
  figure("leader-changes", static_cast<double>(leaderships.empty() ? 0 : leaderships.size() - 1), "changes",
         "new (leader, term) pairs seen");
  figure("terms-started", static_cast<double>(last_term - first_term), "terms",
         "from " + std::to_string(first_term) + " to " + std::to_string(last_term));
  figure("longest-leaderless",
         std::chrono::duration<double, std::milli>(longest_leaderless).count(), "ms");
  figure("write-p50", pct(0.5), "ms");
  figure("write-max", latencies_ms.empty() ? 0.0 : latencies_ms.back(), "ms");
  figure("refused-writes", static_cast<double>(refused.load()), "writes");
  figure("log-syncs-per-second", static_cast<double>(syncs) / o.seconds, "syncs/s",
         "all three nodes");

  // Fast disks again: the group must take writes at once.
  const bool recovered = g.wait_leader(10s) && g.write(0, 1'000'000'000);
  g.stop();
  if (!recovered) {
    std::fprintf(stderr, "no write went through once the disks were fast again\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("SPDLOG_LEVEL") == nullptr) quorv::log::set_filter("warn");
  Options o;
  for (int i = 1; i < argc; ++i) {
    auto arg = [&](const char* name) { return std::strcmp(argv[i], name) == 0 && i + 1 < argc; };
    if (std::strcmp(argv[i], "--run-all") == 0) continue;
    if (std::strcmp(argv[i], "--long") == 0) {
      o.seconds = 60;
    } else if (arg("--seconds")) {
      o.seconds = std::atof(argv[++i]);
    } else if (arg("--min-ms")) {
      o.min_ms = static_cast<std::uint32_t>(std::atoi(argv[++i]));
    } else if (arg("--max-ms")) {
      o.max_ms = static_cast<std::uint32_t>(std::atoi(argv[++i]));
    } else if (arg("--writers")) {
      o.writers = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: raft_slow_disk [--seconds S] [--min-ms A] [--max-ms B] [--writers W] "
                   "| --run-all [--long]\n");
      return 2;
    }
  }
  if (o.seconds <= 0 || o.writers <= 0 || o.min_ms > o.max_ms) {
    std::fprintf(stderr, "raft_slow_disk: bad options\n");
    return 2;
  }
  return run(o);
}

// A node killed with SIGKILL under 64 concurrent writers keeps every write it acknowledged. The
// child appends each acknowledged key to a file (plain writes survive the kill of the process);
// after every kill the parent restarts a node on the same directory and looks each key up.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "child_process.h"
#include "ruvel/node_test_util.h"
#include "raft_test_util.h"
#include "ruvel/node.h"

namespace ruvel {
namespace {

using namespace std::chrono_literals;
using raft::test::ScratchDir;
using test::Item;
using test::Runner;
namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr int kWriters = 64;

// Brings a node on `dir` to the point where it leads with the item table present; `fresh`: the
// directory holds no node yet. (Whether it does is not told by how soon a leader shows: on a
// loaded machine a restarted node may take longer to elect itself than a short wait.)
std::unique_ptr<Node> open_leader(Runner& r, const fs::path& dir, bool fresh) {
  auto built = test::build_node(r, test::node_config(r.io(), 1, dir));
  if (!built) {
    ADD_FAILURE() << built.error().to_string();
    return nullptr;
  }
  auto node = std::move(*built);
  if (fresh) {
    std::vector<std::pair<std::uint64_t, asio::ip::tcp::endpoint>> voters{{1, node->addr()}};
    auto init = r.run(node->initialize_voters(voters));
    EXPECT_TRUE(init) << init.error().to_string();
  }
  EXPECT_TRUE(r.run(node->wait_for_leader(30s)));
  node->set_write_timeout(10s);
  if (!node->store().has_table(Item::TABLE)) {
    auto created = r.run(node->create_table(Item::table_def()));
    EXPECT_TRUE(created) << created.error().to_string();
    if (created) {
      EXPECT_TRUE(r.run(node->wait_applied(*created, 10s)));
    }
  }
  return node;
}

// True once `path` holds more than `before` bytes; false when `timeout` passes first.
bool wait_for_growth(const fs::path& path, std::uintmax_t before, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!ec && size > before) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Child side: writes until killed.
TEST(NodeCrashChild, DISABLED_WriteUntilKilled) {
  const char* dir = std::getenv("NODE_CRASH_DIR");
  const char* round = std::getenv("NODE_CRASH_ROUND");
  ASSERT_NE(dir, nullptr);
  ASSERT_NE(round, nullptr);
  Runner r;
  auto node = open_leader(r, fs::path(dir) / "node", std::string_view(round) == "0");
  if (!node) std::_Exit(3);
  const std::string acks = (fs::path(dir) / "acks").string();
  const int fd = ::open(acks.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) std::_Exit(4);
  asio::co_spawn(r.io(), [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int w = 0; w < kWriters; ++w) {
      asio::co_spawn(ex, [&, w]() -> asio::awaitable<void> {
        for (int seq = 0;; ++seq) {
          const Item item{std::string(round) + "-" + std::to_string(w) + "-" + std::to_string(seq),
                          "w" + std::to_string(w), seq};
          auto index = co_await node->upsert(item);
          if (!index) continue;
          const std::string line = item.id + "\n";
          if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            std::_Exit(5);
        }
      }, asio::detached);
    }
    co_return;
  }, asio::detached);
  test::create_marker((fs::path(dir) / ("started-" + std::string(round))).string());
  for (;;) std::this_thread::sleep_for(1s);
}

TEST(NodeCrash, SigkillLosesNoAcknowledgedWrite) {
  ScratchDir dir;
  const fs::path base = dir.file("");
  fs::create_directories(base / "node");
  std::mt19937 rng(99);
  std::size_t checked = 0;
  for (int round = 0; round < 5; ++round) {
    std::error_code size_ec;
    const auto size = fs::file_size(base / "acks", size_ec);
    const std::uintmax_t acked_bytes = size_ec ? 0 : size;  // absent before round 0
    const pid_t pid = test::spawn_self(
        "NodeCrashChild.DISABLED_WriteUntilKilled",
        {{"NODE_CRASH_DIR", base.string()}, {"NODE_CRASH_ROUND", std::to_string(round)}});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(test::wait_for_marker((base / ("started-" + std::to_string(round))).string(),
                                      30000))
        << "round " << round;
    // On a loaded machine the child may not have acknowledged anything yet when the marker
    // appears: wait for its first acknowledgement so that every round checks some writes.
    ASSERT_TRUE(wait_for_growth(base / "acks", acked_bytes, 30s)) << "round " << round;
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(150, 600)(rng)));
    ::kill(pid, SIGKILL);
    const int status = test::wait_child(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": child ended with "
                                     << test::exit_code(status);

    Runner r;
    auto node = open_leader(r, base / "node", false);
    ASSERT_TRUE(node);
    // Everything committed before the kill is applied again at start.
    const auto last = raft::index_of(node->metrics().last_log_id);
    ASSERT_TRUE(r.run(node->wait_applied(last, 10s)));
    std::ifstream acks(base / "acks");
    std::string key;
    std::size_t n = 0;
    while (std::getline(acks, key)) {
      ++n;
      auto found = node->find<Item>(key);
      ASSERT_TRUE(found) << found.error().to_string();
      EXPECT_TRUE(found->has_value()) << "round " << round << ": acknowledged " << key << " lost";
    }
    EXPECT_GT(n, checked) << "round " << round << ": no progress";
    checked = n;
    r.run(node->shutdown());
  }
}

}  // namespace
}  // namespace ruvel

// Three nodes on loopback: election, replication, forwarding answers, leader loss, a follower
// brought back by snapshot, and a follower brought back through entries whose total exceeds the
// 4 MiB message limit.
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node_test_util.h"
#include "raft_test_util.h"
#include "ruvel/node.h"

namespace ruvel {
namespace {

using namespace std::chrono_literals;
using raft::test::ScratchDir;
using test::Item;
using test::Runner;
namespace asio = boost::asio;

class ThreeNodes : public ::testing::Test {
 protected:
  void start_all(std::uint64_t snapshot_logs) {
    snapshot_logs_ = snapshot_logs;
    for (std::size_t i = 0; i < 3; ++i) {
      std::filesystem::create_directories(dir(i));
      start(i);
    }
    std::vector<std::pair<std::uint64_t, asio::ip::tcp::endpoint>> voters;
    for (std::size_t i = 0; i < 3; ++i) voters.emplace_back(i + 1, nodes_[i]->addr());
    auto init = r_.run(nodes_[0]->initialize_voters(voters));
    ASSERT_TRUE(init) << init.error().to_string();
  }

  std::filesystem::path dir(std::size_t i) const {
    return scratch_.file("n" + std::to_string(i + 1));
  }

  void start(std::size_t i) {
    auto config = test::node_config(r_.io(), i + 1, dir(i), ports_[i]);
    config.snapshot_logs = snapshot_logs_;
    auto built = test::build_node(r_, std::move(config));
    ASSERT_TRUE(built) << built.error().to_string();
    nodes_[i] = std::move(*built);
    ports_[i] = nodes_[i]->addr().port();
    nodes_[i]->set_write_timeout(10s);
  }

  void stop(std::size_t i) {
    if (!nodes_[i]) return;
    r_.run(nodes_[i]->shutdown());
    nodes_[i].reset();
  }

  void TearDown() override {
    for (std::size_t i = 0; i < 3; ++i) stop(i);
  }

  // The running node that leads by its own metrics, once all running nodes agree on it.
  std::optional<std::size_t> wait_leader(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::optional<std::size_t> leader;
      bool agreed = true;
      for (std::size_t i = 0; i < 3; ++i) {
        if (!nodes_[i]) continue;
        const auto m = nodes_[i]->metrics();
        if (m.state == raft::ServerState::Leader) leader = i;
        agreed = agreed && m.current_leader && nodes_[*m.current_leader - 1] &&
                 nodes_[*m.current_leader - 1]->metrics().state ==
                     raft::ServerState::Leader;
      }
      if (leader && agreed) return leader;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  std::uint64_t write(std::size_t leader, const Item& it) {
    auto index = r_.run(nodes_[leader]->upsert(it));
    EXPECT_TRUE(index) << index.error().to_string();
    return index.value_or(0);
  }

  void expect_rows(std::size_t i, std::uint64_t index, std::size_t rows) {
    auto applied = r_.run(nodes_[i]->wait_applied(index, 30s));
    ASSERT_TRUE(applied) << "node " << i + 1 << ": " << applied.error().to_string();
    EXPECT_EQ(raft::test::must(nodes_[i]->list<Item>()).size(), rows) << "node " << i + 1;
  }

  ScratchDir scratch_;
  Runner r_;
  std::array<std::unique_ptr<Node>, 3> nodes_;
  std::array<std::uint16_t, 3> ports_{};
  std::uint64_t snapshot_logs_ = 1000;
};

TEST_F(ThreeNodes, ReplicateForwardSurviveLeaderLossAndCatchUpBySnapshot) {
  start_all(20);
  auto leader = wait_leader(10s);
  ASSERT_TRUE(leader);
  auto created = r_.run(nodes_[*leader]->create_table(Item::table_def()));
  ASSERT_TRUE(created) << created.error().to_string();
  std::uint64_t last = 0;
  for (int i = 0; i < 20; ++i) last = write(*leader, Item{"a" + std::to_string(i), "a", i});
  for (std::size_t i = 0; i < 3; ++i) expect_rows(i, last, 20);

  // A follower forwards: NotLeader naming the leader and its address.
  const std::size_t follower = (*leader + 1) % 3;
  WriteSet ws;
  auto refused = r_.run(nodes_[follower]->propose(std::move(ws)));
  ASSERT_FALSE(refused);
  const auto* nl = refused.error().as<RuvelError::NotLeader>();
  ASSERT_NE(nl, nullptr) << refused.error().to_string();
  EXPECT_EQ(nl->leader, *leader + 1);
  EXPECT_EQ(nl->leader_addr, "127.0.0.1:" + std::to_string(ports_[*leader]));

  // The leader goes; a new one takes over with every acknowledged row.
  const std::size_t old_leader = *leader;
  stop(old_leader);
  leader = wait_leader(10s);
  ASSERT_TRUE(leader);
  ASSERT_NE(*leader, old_leader);
  for (int i = 0; i < 10; ++i) last = write(*leader, Item{"b" + std::to_string(i), "b", i});
  expect_rows(*leader, last, 30);

  // The old leader comes back behind; the remaining follower is stopped while the leader writes
  // far past the purge point, then comes back and must install a snapshot.
  start(old_leader);
  const std::size_t lagging = 3 - *leader - old_leader;
  stop(lagging);
  for (int i = 0; i < 150; ++i) last = write(*leader, Item{"c" + std::to_string(i), "c", i});
  ASSERT_TRUE(nodes_[*leader]->metrics().purged) << "the leader never purged its log";
  start(lagging);
  for (std::size_t i = 0; i < 3; ++i) expect_rows(i, last, 180);
  EXPECT_TRUE(nodes_[lagging]->metrics().snapshot);
}

TEST_F(ThreeNodes, EntriesBeyondTheMessageLimitStillReachALaggingFollower) {
  start_all(1000);
  auto leader = wait_leader(10s);
  ASSERT_TRUE(leader);
  auto created = r_.run(nodes_[*leader]->create_table(Item::table_def()));
  ASSERT_TRUE(created);
  ASSERT_TRUE(r_.run(nodes_[*leader]->wait_applied(*created, 10s)));
  const std::size_t lagging = (*leader + 1) % 3;
  stop(lagging);
  // 300 entries of about 16 KiB: one request of all of them would pass 4 MiB.
  std::uint64_t last = 0;
  for (int i = 0; i < 300; ++i)
    last = write(*leader, Item{"big" + std::to_string(i), std::string(16 * 1024, 'a' + i % 26) +
                                                              std::to_string(i), i});
  start(lagging);
  expect_rows(lagging, last, 300);
}

TEST_F(ThreeNodes, LeaderWithoutQuorumTimesOutWrites) {
  start_all(1000);
  auto leader = wait_leader(10s);
  ASSERT_TRUE(leader);
  auto created = r_.run(nodes_[*leader]->create_table(Item::table_def()));
  ASSERT_TRUE(created);
  for (std::size_t i = 0; i < 3; ++i)
    if (i != *leader) stop(i);
  nodes_[*leader]->set_write_timeout(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  auto late = r_.run(nodes_[*leader]->upsert(Item{"x", "g", 1}));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "timeout: write did not commit within 300ms");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  auto unconfirmed = r_.run(nodes_[*leader]->confirm_leadership(200ms));
  ASSERT_FALSE(unconfirmed);
  EXPECT_TRUE(unconfirmed.error().is<RuvelError::Timeout>()) << unconfirmed.error().to_string();
}

}  // namespace
}  // namespace ruvel

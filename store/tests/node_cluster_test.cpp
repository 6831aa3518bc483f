// Three nodes on loopback: election, replication, forwarding answers, leader loss, a follower
// brought back by snapshot, a follower brought back through entries whose total exceeds the
// 4 MiB message limit, and a follower behind a slow link over mutual TLS, which the snapshot
// chunk bound decides.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "ruvel/node_test_util.h"
#include "raft_test_util.h"
#include "ruvel/node.h"
#include "testing/certs.h"
#include "testing/throttle_relay.h"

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
    if (slow_link_rate_)
      relay_ =
          std::make_unique<quorv::testing::ThrottleRelay>(ports_[kBehindRelay], slow_link_rate_);
    std::vector<std::pair<std::uint64_t, asio::ip::tcp::endpoint>> voters;
    for (std::size_t i = 0; i < 3; ++i) {
      // The group reaches the node behind the relay only through it.
      auto addr = nodes_[i]->addr();
      if (relay_ && i == kBehindRelay) addr.port(relay_->port());
      voters.emplace_back(i + 1, addr);
    }
    auto init = r_.run(nodes_[0]->initialize_voters(voters));
    ASSERT_TRUE(init) << init.error().to_string();
  }

  std::filesystem::path dir(std::size_t i) const {
    return scratch_.file("n" + std::to_string(i + 1));
  }

  void start(std::size_t i) {
    auto config = test::node_config(r_.io(), i + 1, dir(i), ports_[i]);
    config.snapshot_logs = snapshot_logs_;
    if (install_snapshot_timeout_ms_)
      config.install_snapshot_timeout_ms = *install_snapshot_timeout_ms_;
    if (mesh_) config.tls = mesh_->tls_for(i + 1);
    if (heartbeat_ms_) config.heartbeat_ms = heartbeat_ms_;
    if (election_max_ms_) {
      config.election_min_ms = election_max_ms_ / 2;
      config.election_max_ms = election_max_ms_;
    }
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
    relay_.reset();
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

  // Sanitised nodes on a loaded machine often answer later than the default request bound (the
  // heartbeat interval), and a leader that hears no quorum for four election timeouts steps down:
  // tests that are not about those bounds use ones that keep the group steady.
  void steady_timing() {
    heartbeat_ms_ = 500;
    election_max_ms_ = 4000;
  }

  // Node 3 sits behind a slow link and over mutual TLS; it is stopped while the others write
  // rows far past the purge point, then started again: only a snapshot of several chunks can
  // bring it back. Sets the index of the last write and what had crossed the link before.
  static constexpr std::size_t kSlowRows = 32;
  static constexpr std::size_t kSlowRowBytes = 176 * 1024;  // a snapshot of two chunks
  static constexpr std::uint64_t kSlowLinkRate = 2 << 20;
  void lag_behind_slow_link(std::uint64_t& last, std::uint64_t& crossed_before) {
    mesh_.emplace();
    slow_link_rate_ = kSlowLinkRate;
    // Large entries crawl through sanitised nodes; the snapshot chunk bound is what these tests
    // are about.
    steady_timing();
    start_all(10);
    auto leader = wait_leader(20s);
    ASSERT_TRUE(leader);
    auto created = r_.run(nodes_[*leader]->create_table(Item::table_def()));
    ASSERT_TRUE(created) << created.error().to_string();
    expect_rows(kBehindRelay, *created, 0);
    stop(kBehindRelay);
    leader = wait_leader(20s);
    ASSERT_TRUE(leader);
    for (std::size_t i = 0; i < kSlowRows; ++i)
      last = write(*leader, Item{"s" + std::to_string(i),
                                 std::string(kSlowRowBytes, static_cast<char>('a' + i % 26)) +
                                     std::to_string(i),
                                 static_cast<std::int64_t>(i)});
    bool purged = false;
    for (std::size_t i = 0; i < 3; ++i)
      purged = purged || (nodes_[i] && nodes_[i]->metrics().purged);
    ASSERT_TRUE(purged) << "no running node purged its log";
    crossed_before = relay_->bytes_to_target();
    start(kBehindRelay);
  }

  // Upserts through `leader`, or through whoever leads after it: a leader that load keeps from
  // hearing a quorum in time steps down, or its write times out, and an upsert may be retried.
  std::uint64_t write(std::size_t leader, const Item& it) {
    auto index = r_.run(nodes_[leader]->upsert(it));
    for (int retry = 0; retry < 5 && !index &&
                        (index.error().is<RuvelError::NotLeader>() ||
                         index.error().is<RuvelError::Timeout>());
         ++retry) {
      if (auto now = wait_leader(20s)) index = r_.run(nodes_[*now]->upsert(it));
    }
    EXPECT_TRUE(index) << index.error().to_string();
    return index.value_or(0);
  }

  void expect_rows(std::size_t i, std::uint64_t index, std::size_t rows,
                   std::chrono::seconds limit = 30s) {
    auto applied = r_.run(nodes_[i]->wait_applied(index, limit));
    ASSERT_TRUE(applied) << "node " << i + 1 << ": " << applied.error().to_string();
    EXPECT_EQ(raft::test::must(nodes_[i]->list<Item>()).size(), rows) << "node " << i + 1;
  }

  // Certificates of a test CA for nodes 1 to 3, named "node{id}.mesh".
  struct Mesh {
    quorv::testing::TestCa ca{"mesh CA"};
    std::vector<quorv::testing::Issued> leaves;
    Mesh() {
      for (int id = 1; id <= 3; ++id)
        leaves.push_back(ca.issue(name(id), {name(id), "127.0.0.1"}));
    }
    static std::string name(std::uint64_t id) { return "node" + std::to_string(id) + ".mesh"; }
    raft::RaftTls tls_for(std::uint64_t id) const {
      const auto& leaf = leaves[id - 1];
      return raft::RaftTls::make(ca.cert_pem(), leaf.cert_pem, leaf.key_pem, &Mesh::name);
    }
  };

  static constexpr std::size_t kBehindRelay = 2;

  ScratchDir scratch_;
  Runner r_;
  std::array<std::unique_ptr<Node>, 3> nodes_;
  std::array<std::uint16_t, 3> ports_{};
  std::uint64_t snapshot_logs_ = 1000;
  std::uint64_t election_max_ms_ = 0;  // 0: the node's default
  std::uint64_t heartbeat_ms_ = 0;     // 0: the node's default
  std::optional<std::uint64_t> install_snapshot_timeout_ms_;  // none: the node's default
  std::optional<Mesh> mesh_;  // none: plain TCP
  std::uint64_t slow_link_rate_ = 0;  // bytes per second into node 3; 0: no relay
  std::unique_ptr<quorv::testing::ThrottleRelay> relay_;
};

// ThreadSanitizer runs these cases several times slower than their time bounds allow: megabytes
// through three nodes, elections and write time-outs of a few hundred milliseconds. Races are
// still looked for in the leadership-confirmation case and the engine's three-voter tests.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
constexpr const char* kTooSlowUnderThreadSanitizer = "time-bound cluster case, too slow under ThreadSanitizer";

TEST_F(ThreeNodes, ReplicateForwardSurviveLeaderLossAndCatchUpBySnapshot) {
  if (kThreadSanitizer) GTEST_SKIP() << kTooSlowUnderThreadSanitizer;
  steady_timing();
  start_all(20);
  auto leader = wait_leader(20s);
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
  leader = wait_leader(20s);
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
  if (kThreadSanitizer) GTEST_SKIP() << kTooSlowUnderThreadSanitizer;
  steady_timing();
  start_all(1000);
  auto leader = wait_leader(20s);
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
  // Megabytes through three sanitised nodes of one process: slow on a loaded machine.
  expect_rows(lagging, last, 300, 90s);
}

TEST_F(ThreeNodes, LeaderWithoutQuorumTimesOutWritesThenStepsDown) {
  if (kThreadSanitizer) GTEST_SKIP() << kTooSlowUnderThreadSanitizer;
  // Election times long enough that the leader still leads while its write times out.
  election_max_ms_ = 1000;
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
  // Heard by no quorum for four election timeouts, it stops leading.
  const auto until = std::chrono::steady_clock::now() + 8s;
  while (nodes_[*leader]->metrics().state == raft::ServerState::Leader &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(nodes_[*leader]->metrics().state, raft::ServerState::Leader);
  auto after = r_.run(nodes_[*leader]->upsert(Item{"y", "g", 1}));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is<RuvelError::NotLeader>()) << after.error().to_string();
}

TEST_F(ThreeNodes, LeadershipConfirmationsOverTheMeshReuseOneConnectionPerPeer) {
  mesh_.emplace();
  steady_timing();
  start_all(1000);
  auto leader = wait_leader(20s);
  ASSERT_TRUE(leader);
  quorv::log::Capture cap;
  constexpr int kConfirmations = 20;
  int confirmed = 0;
  for (int i = 0; i < kConfirmations; ++i) {
    // A leader that load made step down is followed to the next one.
    if (r_.run(nodes_[*leader]->confirm_leadership(10s))) {
      ++confirmed;
    } else if (auto now = wait_leader(20s)) {
      leader = now;
    }
  }
  EXPECT_GT(confirmed, kConfirmations / 2);
  // Each confirmation asks both followers; a connection per call would cost a handshake each.
  std::size_t client_handshakes = 0;
  for (const auto& e : cap.find("TLS handshake negotiated"))
    if (e.field("role") == "client") ++client_handshakes;
  EXPECT_LE(client_handshakes, 4u);
}

// Holds idle TCP connections to some ports, which never start a TLS handshake; twice a second
// it opens again those the servers closed.
class IdleConnections {
 public:
  IdleConnections(std::vector<std::uint16_t> ports, std::size_t per_port) {
    for (auto port : ports)
      for (std::size_t i = 0; i < per_port; ++i) held_.push_back(Held{port, open(port)});
    thread_ = std::thread([this] { renew(); });
  }
  ~IdleConnections() {
    stop_ = true;
    thread_.join();
    for (auto& h : held_)
      if (h.fd >= 0) ::close(h.fd);
  }

 private:
  struct Held {
    std::uint16_t port;
    int fd;
  };
  static int open(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  void renew() {
    std::vector<pollfd> polled(held_.size());
    while (!stop_) {
      for (int i = 0; i < 25 && !stop_; ++i) std::this_thread::sleep_for(20ms);
      for (std::size_t i = 0; i < held_.size(); ++i) polled[i] = pollfd{held_[i].fd, POLLIN, 0};
      ::poll(polled.data(), polled.size(), 0);
      for (std::size_t i = 0; i < held_.size(); ++i) {
        if (held_[i].fd >= 0 && polled[i].revents == 0) continue;
        if (held_[i].fd >= 0) ::close(held_[i].fd);
        held_[i].fd = open(held_[i].port);
      }
    }
  }
  std::vector<Held> held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ThreeNodes, SeventyIdleConnectionsPerPortDoNotHoldUpAnElection) {
  if (kThreadSanitizer) GTEST_SKIP() << kTooSlowUnderThreadSanitizer;
  mesh_.emplace();
  start_all(1000);
  auto leader = wait_leader(20s);
  ASSERT_TRUE(leader);
  // Every node knows the voters before the leader goes.
  auto created = r_.run(nodes_[*leader]->create_table(Item::table_def()));
  ASSERT_TRUE(created) << created.error().to_string();
  for (std::size_t i = 0; i < 3; ++i) expect_rows(i, *created, 0);
  // Held from before the leader goes: the listeners take them before any connection of the
  // election.
  const IdleConnections idle({ports_[0], ports_[1], ports_[2]}, 70);
  stop(*leader);
  // An election takes an election time-out or a few; pending handshakes must not add the
  // seconds it takes to cut them.
  auto next = wait_leader(8s);
  ASSERT_TRUE(next) << "no leader while the idle connections are held";
  EXPECT_NE(*next, *leader);
}

constexpr std::uint64_t kChunkBytes = 3 * 1024 * 1024;  // the engine's snapshot chunk

TEST_F(ThreeNodes, DefaultSnapshotChunkBoundCannotRepairAFollowerBehindASlowLink) {
  if (kThreadSanitizer) GTEST_SKIP() << kTooSlowUnderThreadSanitizer;
  std::uint64_t last = 0;
  std::uint64_t before = 0;
  lag_behind_slow_link(last, before);
  if (HasFatalFailure()) return;
  // Every try of the first chunk needs 1.5 s of the link and is given 200 ms: however long the
  // leader keeps trying, nothing installs. Wait for three chunks' worth to have crossed.
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (relay_->bytes_to_target() - before < 3 * kChunkBytes &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  ASSERT_GE(relay_->bytes_to_target() - before, 3 * kChunkBytes) << "the leader sent no snapshot";
  EXPECT_LT(nodes_[kBehindRelay]->applied_index(), last);
  EXPECT_EQ(raft::test::must(nodes_[kBehindRelay]->list<Item>()).size(), 0u);
}

TEST_F(ThreeNodes, LargerSnapshotChunkBoundRepairsAFollowerBehindASlowLink) {
  if (kThreadSanitizer) GTEST_SKIP() << kTooSlowUnderThreadSanitizer;
  install_snapshot_timeout_ms_ = 60'000;
  std::uint64_t last = 0;
  std::uint64_t before = 0;
  lag_behind_slow_link(last, before);
  if (HasFatalFailure()) return;
  expect_rows(kBehindRelay, last, kSlowRows, 180s);
  EXPECT_TRUE(nodes_[kBehindRelay]->metrics().snapshot);
  // The rows came over the slow link, in a snapshot of more than one chunk.
  EXPECT_GT(relay_->bytes_to_target() - before, kChunkBytes);
}

}  // namespace
}  // namespace ruvel

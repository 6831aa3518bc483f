// Growth of the object index to a voter set: the peer-list rules, the order of the node calls
// and the events, and a real group of three nodes on loopback over mutual TLS.
#include "gateway/index/index_group.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <map>
#include <thread>

#include "base/log.h"
#include "gateway/index/records.h"
#include "gateway/index/index_store.h"
#include "ruvel/temp_dir.h"
#include "testing/certs.h"
#include "testing/run.h"

namespace quorv::gw {
namespace {

using namespace std::chrono_literals;

TEST(IndexPeers, ItemsAndTheirParsing) {
  EXPECT_EQ(index_peer_items(" , ,\t,"), std::vector<std::string_view>{});
  EXPECT_EQ(index_peer_items(" 2@1.2.3.4:5 ,,\xC2\xA0" "3@[::1]:7\xE3\x80\x80"),
            (std::vector<std::string_view>{"2@1.2.3.4:5", "3@[::1]:7"}));

  struct Case {
    std::string_view item;
    std::optional<IndexPeer> peer;
    std::string error;
  };
  const Case cases[] = {
      {"2@127.0.0.1:7001", IndexPeer{2, "127.0.0.1:7001"}, ""},
      {"+2@10.0.0.1:0", IndexPeer{2, "10.0.0.1:0"}, ""},
      {"0@10.0.0.1:65535", IndexPeer{0, "10.0.0.1:65535"}, ""},
      {"18446744073709551615@10.0.0.1:1", IndexPeer{UINT64_MAX, "10.0.0.1:1"}, ""},
      {"3@[::1]:7002", IndexPeer{3, "[::1]:7002"}, ""},
      {"3@[2001:0DB8:0:0:0:0:0:0001]:80", IndexPeer{3, "[2001:db8::1]:80"}, ""},
      {"3@[2001:db8:0:1:0:0:0:1]:80", IndexPeer{3, "[2001:db8:0:1::1]:80"}, ""},
      {"3@[2001:db8:0:0:1:0:0:1]:80", IndexPeer{3, "[2001:db8::1:0:0:1]:80"}, ""},
      {"3@[2001:db8:0:1:1:1:1:1]:80", IndexPeer{3, "[2001:db8:0:1:1:1:1:1]:80"}, ""},
      {"3@[::ffff:192.0.2.1]:80", IndexPeer{3, "[::ffff:192.0.2.1]:80"}, ""},
      {"3@[::]:80", IndexPeer{3, "[::]:80"}, ""},
      {"2-127.0.0.1:7001", std::nullopt, "bad index peer spec '2-127.0.0.1:7001', want id@host:port"},
      {"2 @127.0.0.1:7001", std::nullopt, "bad peer id in '2 @127.0.0.1:7001'"},
      {"-2@127.0.0.1:7001", std::nullopt, "bad peer id in '-2@127.0.0.1:7001'"},
      {"+@127.0.0.1:7001", std::nullopt, "bad peer id in '+@127.0.0.1:7001'"},
      {"@127.0.0.1:7001", std::nullopt, "bad peer id in '@127.0.0.1:7001'"},
      {"18446744073709551616@127.0.0.1:1", std::nullopt,
       "bad peer id in '18446744073709551616@127.0.0.1:1'"},
      {"2@localhost:7001", std::nullopt, "bad peer addr in '2@localhost:7001'"},
      {"2@1.2.3.4@5:6", std::nullopt, "bad peer addr in '2@1.2.3.4@5:6'"},
      {"2@127.0.0.1", std::nullopt, "bad peer addr in '2@127.0.0.1'"},
      {"2@127.0.0.1:65536", std::nullopt, "bad peer addr in '2@127.0.0.1:65536'"},
      {"2@127.0.0.1:+80", std::nullopt, "bad peer addr in '2@127.0.0.1:+80'"},
      {"2@::1:80", std::nullopt, "bad peer addr in '2@::1:80'"},
      {"2@[127.0.0.1]:80", std::nullopt, "bad peer addr in '2@[127.0.0.1]:80'"},
      {"2@01.2.3.4:80", std::nullopt, "bad peer addr in '2@01.2.3.4:80'"},
      {"2@[fe80::1%2]:80", std::nullopt, "bad peer addr in '2@[fe80::1%2]:80'"},  // a zone is the sender's own
      {"3@[::192.0.2.1]:80", IndexPeer{3, "[::c000:201]:80"}, ""},
  };
  for (const auto& c : cases) {
    auto got = parse_index_peer(c.item);
    if (c.peer) {
      ASSERT_TRUE(got) << c.item << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.peer) << c.item;
    } else {
      ASSERT_FALSE(got) << c.item;
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
}

// Records the node calls; refuses learner adds of the listed ids and, when set, the voter change.
class FakeMembership final : public GroupMembership {
 public:
  std::set<std::uint64_t> refuse_learners;
  std::optional<std::string> refuse_voters;
  std::vector<std::pair<std::uint64_t, std::string>> learners;
  std::vector<std::set<std::uint64_t>> voter_changes;

  Task<ruvel::Status> admit_learner(std::uint64_t id, std::string address) override {
    learners.emplace_back(id, address);
    if (refuse_learners.contains(id))
      co_return std::unexpected(ruvel::RuvelError::Raft{"the learner is already a voter"});
    co_return ruvel::Status{};
  }
  Task<ruvel::Status> set_voters(std::set<std::uint64_t> voters) override {
    voter_changes.push_back(voters);
    if (refuse_voters) co_return std::unexpected(ruvel::RuvelError::Raft{*refuse_voters});
    co_return ruvel::Status{};
  }
};

TEST(IndexGrowth, LearnersThenOneVoterChange) {
  using Learners = std::vector<std::pair<std::uint64_t, std::string>>;
  using Voters = std::vector<std::set<std::uint64_t>>;
  struct Case {
    const char* name;
    std::string peers;
    std::uint64_t own = 1;
    std::set<std::uint64_t> refuse_learners;
    Learners learners;
    Voters voter_changes;
    std::string error;   // empty: success with the INFO event
    std::string voters;  // the INFO event's list
  };
  const Case cases[] = {
      {"only commas and blanks", " , ,", 1, {}, {}, {{1}}, "", "[1]"},
      {"listed ascending", "3@127.0.0.1:7003, 2@127.0.0.1:7002", 1, {}, 
       {{3, "127.0.0.1:7003"}, {2, "127.0.0.1:7002"}}, {{1, 2, 3}}, "", "[1, 2, 3]"},
      {"own id above the peers", "1@127.0.0.1:1,2@127.0.0.1:2", 3, {},
       {{1, "127.0.0.1:1"}, {2, "127.0.0.1:2"}}, {{1, 2, 3}}, "", "[1, 2, 3]"},
      {"own id and a repeat", "1@127.0.0.1:1,2@127.0.0.1:2,2@127.0.0.1:2", 1, {},
       {{1, "127.0.0.1:1"}, {2, "127.0.0.1:2"}, {2, "127.0.0.1:2"}}, {{1, 2}}, "", "[1, 2]"},
      {"a failed learner add still votes", "2@127.0.0.1:2,3@127.0.0.1:3", 1, {2},
       {{2, "127.0.0.1:2"}, {3, "127.0.0.1:3"}}, {{1, 2, 3}}, "", "[1, 2, 3]"},
      {"bad second item", "2@127.0.0.1:2, 3@host:3", 1, {}, {{2, "127.0.0.1:2"}}, {},
       "bad peer addr in '3@host:3'", ""},
  };
  for (const auto& c : cases) {
    FakeMembership members;
    members.refuse_learners = c.refuse_learners;
    log::Capture cap;
    boost::asio::io_context io;
    auto grown = quorv::testing::run_until_done(io, grow_group(members, c.peers, c.own));
    EXPECT_EQ(members.learners, c.learners) << c.name;
    EXPECT_EQ(members.voter_changes, c.voter_changes) << c.name;
    const auto infos = cap.find("object index: replicated voter set active");
    if (!c.error.empty()) {
      ASSERT_FALSE(grown) << c.name;
      EXPECT_EQ(grown.error().to_string(), c.error);
      EXPECT_TRUE(infos.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(grown) << c.name << ": " << grown.error().to_string();
    ASSERT_EQ(infos.size(), 1u) << c.name;
    EXPECT_EQ(infos[0].target, "quorv_s3");
    EXPECT_EQ(infos[0].field("voters"), c.voters) << c.name;
    std::vector<log::Event> debugs;
    for (const auto& e : cap.events())
      if (e.level == log::Level::debug && e.message.starts_with("object index: ")) debugs.push_back(e);
    ASSERT_EQ(debugs.size(), c.refuse_learners.size()) << c.name;
    for (const auto& d : debugs) {
      EXPECT_EQ(d.field("peer"), "2");
      EXPECT_EQ(d.field("error"), "raft: the learner is already a voter");
    }
  }
  // A refused voter change is the growth's error.
  FakeMembership members;
  members.refuse_voters = "membership change in progress";
  boost::asio::io_context io;
  auto grown = quorv::testing::run_until_done(io, grow_group(members, "2@127.0.0.1:2", 1));
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().to_string(), "raft: membership change in progress");
}

// ---- a real group over mutual TLS ----

class MeshGroup : public ::testing::Test {
 protected:
  MeshGroup() : dir_(*ruvel::TempDir::create("gw-mesh-")), ca_("mesh CA") {
    for (std::uint64_t id = 1; id <= 3; ++id) {
      const std::string name = "node" + std::to_string(id) + ".mesh";
      leaves_.push_back(ca_.issue(name, {name, "127.0.0.1"}));
    }
  }
  ~MeshGroup() override {
    for (std::size_t i = 0; i < 3; ++i) stop(i);
    work_.reset();
    thread_.join();
  }

  void start(std::size_t i) {
    ruvel::NodeConfig config{
        .id = i + 1,
        .listener = boost::asio::ip::tcp::acceptor(
            io_, {boost::asio::ip::make_address("127.0.0.1"), ports_[i]}),
        .data_dir = dir_.path() / ("n" + std::to_string(i + 1)),
        .snapshot_logs = 20,
        // Sanitised TLS nodes on a loaded machine often answer later than the default 100 ms
        // request bound, and a leader that hears no answer for four election timeouts steps
        // down; this test is about growth and repair, not about those bounds.
        .heartbeat_ms = 500,
        .election_min_ms = 2000,
        .election_max_ms = 4000};
    config.tls = ruvel::raft::RaftTls::make(
        ca_.cert_pem(), leaves_[i].cert_pem, leaves_[i].key_pem,
        [](std::uint64_t id) { return "node" + std::to_string(id) + ".mesh"; });
    std::filesystem::create_directories(config.data_dir);
    auto built = quorv::testing::run_on(io_, ruvel::Node::build(std::move(config)));
    ASSERT_TRUE(built) << built.error().to_string();
    nodes_[i] = std::shared_ptr<ruvel::Node>(std::move(*built));
    ports_[i] = nodes_[i]->addr().port();
    nodes_[i]->set_write_timeout(10s);
  }
  void stop(std::size_t i) {
    if (!nodes_[i]) return;
    quorv::testing::run_on(io_, nodes_[i]->shutdown());
    nodes_[i].reset();
  }

  std::optional<std::size_t> leader(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (std::size_t i = 0; i < 3; ++i)
        if (nodes_[i] && nodes_[i]->metrics().state == ruvel::raft::ServerState::Leader)
          return i;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Writes through whichever node leads; a write that met a change of leader is written again
  // (upserts of one key are idempotent).
  std::uint64_t write(const std::string& key) {
    S3Object row = S3Object::written_now("b", key, 1, "etag", "text/plain", {});
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto at = leader(30s);
      if (!at) break;
      auto index = quorv::testing::run_on(io_, nodes_[*at]->upsert(row));
      if (index) return *index;
      const bool moved = index.error().is<ruvel::RuvelError::NotLeader>() ||
                         index.error().is<ruvel::RuvelError::Timeout>();
      if (!moved) {
        ADD_FAILURE() << index.error().to_string();
        return 0;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no leader took the write of " << key;
    return 0;
  }

  void expect_rows(std::size_t i, std::uint64_t index, std::size_t rows) {
    auto applied = quorv::testing::run_on(io_, nodes_[i]->wait_applied(index, 30s));
    ASSERT_TRUE(applied) << "node " << i + 1 << ": " << applied.error().to_string();
    EXPECT_EQ(nodes_[i]->list<S3Object>()->size(), rows) << "node " << i + 1;
  }

  ruvel::TempDir dir_;
  quorv::testing::TestCa ca_;
  std::vector<quorv::testing::Issued> leaves_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_{[this] { io_.run(); }};
  std::array<std::shared_ptr<ruvel::Node>, 3> nodes_;
  std::array<std::uint16_t, 3> ports_{};
};

TEST_F(MeshGroup, GrowsReplicatesSurvivesLeaderLossAndRepairsBySnapshot) {
  for (std::size_t i = 0; i < 3; ++i) start(i);
  std::vector<std::pair<std::uint64_t, boost::asio::ip::tcp::endpoint>> one{{1, nodes_[0]->addr()}};
  ASSERT_TRUE(quorv::testing::run_on(io_, nodes_[0]->initialize_voters(one)));
  ASSERT_TRUE(quorv::testing::run_on(io_, nodes_[0]->wait_for_leader(30s)));
  ASSERT_TRUE(quorv::testing::run_on(io_, ensure_index_tables(*nodes_[0])));

  log::Capture cap;
  const std::string peers =
      "2@127.0.0.1:" + std::to_string(ports_[1]) + ", 3@127.0.0.1:" + std::to_string(ports_[2]);
  auto grown = quorv::testing::run_on(io_, grow_index_group(*nodes_[0], peers, 1));
  ASSERT_TRUE(grown) << grown.error().to_string();
  const auto active = cap.find("object index: replicated voter set active");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].field("voters"), "[1, 2, 3]");
  const auto handshakes = cap.find("TLS handshake negotiated");
  EXPECT_FALSE(handshakes.empty());
  for (const auto& h : handshakes) EXPECT_EQ(h.field("version"), "TLSv1_3");

  std::uint64_t last = 0;
  for (int i = 0; i < 10; ++i) last = write("a" + std::to_string(i));
  for (std::size_t i = 0; i < 3; ++i) expect_rows(i, last, 10);

  // The leader goes; another takes over with every acknowledged row.
  stop(0);
  auto next = leader(30s);
  ASSERT_TRUE(next);
  expect_rows(*next, last, 10);
  for (int i = 0; i < 10; ++i) last = write("b" + std::to_string(i));

  // The old leader returns; a follower stops while the leader writes past the purge point, then
  // comes back and is repaired by a snapshot.
  start(0);
  next = leader(30s);
  ASSERT_TRUE(next);
  const std::size_t lagging = (*next + 1) % 3;
  stop(lagging);
  for (int i = 0; i < 80; ++i) last = write("c" + std::to_string(i));
  bool purged = false;
  for (std::size_t i = 0; i < 3; ++i) purged = purged || (nodes_[i] && nodes_[i]->metrics().purged);
  ASSERT_TRUE(purged) << "no running node purged its log";
  start(lagging);
  for (std::size_t i = 0; i < 3; ++i) expect_rows(i, last, 100);
  EXPECT_TRUE(nodes_[lagging]->metrics().snapshot);
}

}  // namespace
}  // namespace quorv::gw

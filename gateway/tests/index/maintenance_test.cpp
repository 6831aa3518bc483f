#include "index/maintenance.h"

#include "base/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "gateway/blob/blobs.h"
#include "support/index_fixture.h"
#include "testing/blob_server.h"

namespace quorv::gw {
namespace {

using quorv::testing::BlobFault;
using quorv::testing::BlobOp;
using quorv::testing::BlobServer;

// Every case runs with the default budget (one window) and with a budget of one reference, which
// gives each placement group a window of its own and reads the index once per group.
class MaintenanceTest : public testing::IndexFixture, public ::testing::WithParamInterface<std::size_t> {
 protected:
  MaintenanceTest() {
    Placement p;
    p.pg_count = 2;
    for (int i = 0; i < 3; ++i) {
      auto started = BlobServer::start();
      EXPECT_TRUE(started.has_value());
      servers.push_back(std::move(*started));
    }
    for (std::uint32_t pg = 0; pg < 2; ++pg) {
      p.replicas.push_back({servers[0]->address(), servers[1]->address(), servers[2]->address()});
      p.epochs.push_back(1);
    }
    placement = std::make_unique<PlacementHandle>(p);
    inflight = InflightBlobs::create();
    // No pass here waits out a limit: the faults refuse at once, so the defaults leave a loaded
    // machine room.
    maintenance = Maintenance::create(index_, *placement, inflight, blobwire::ClientLimits{}, GetParam());
  }

  MaintenancePass pass() {
    auto got = run(maintenance->run_once());
    EXPECT_TRUE(got.has_value()) << got.error();
    return got.value_or(MaintenancePass{});
  }

  // Stores a blob on the given servers.
  Uuid store_blob(std::uint32_t pg, std::vector<int> on, std::string data = "stripe") {
    const Uuid id = Uuid::random_v4();
    for (int i : on) servers[i]->insert(pg, id, std::vector<std::uint8_t>(data.begin(), data.end()));
    return id;
  }
  int holders(std::uint32_t pg, const Uuid& id) {
    int n = 0;
    for (const auto& s : servers) n += s->holds(pg, id) ? 1 : 0;
    return n;
  }
  void record_object(std::string key, std::vector<BlobRef> blobs) {
    S3Object o;
    o.id = S3Object::oid("b", key);
    o.bucket = "b";
    o.key = std::move(key);
    o.set_manifest(blobs);
    ASSERT_TRUE(run(index_->put(o)));
  }

  std::vector<std::unique_ptr<BlobServer>> servers;
  std::unique_ptr<PlacementHandle> placement;
  std::shared_ptr<InflightBlobs> inflight;
  std::shared_ptr<Maintenance> maintenance;
};

TEST_P(MaintenanceTest, OrphansGoOnTheSecondPassFromEveryHolder) {
  const Uuid orphan = store_blob(1, {0, 1, 2});
  const Uuid partial = store_blob(0, {0, 2});
  const Uuid kept = store_blob(0, {0, 1, 2});
  record_object("k", {{0, kept, 6}});

  EXPECT_EQ(pass(), (MaintenancePass{0, 0}));
  EXPECT_EQ(holders(1, orphan), 3);
  EXPECT_EQ(maintenance->candidates().size(), 2u);

  EXPECT_EQ(pass(), (MaintenancePass{0, 5}));
  EXPECT_EQ(holders(1, orphan), 0);
  EXPECT_EQ(holders(0, partial), 0);
  EXPECT_EQ(holders(0, kept), 3);
  // Deletions carry the group's epoch; the announcing manifest is gone again.
  for (const auto& r : servers[0]->requests()) {
    if (r.op == BlobOp::Delete) {
      EXPECT_EQ(r.epoch, 1u);
    }
  }
  EXPECT_TRUE(node_->list<S3DeleteManifest>()->empty());
  EXPECT_EQ(pass(), (MaintenancePass{0, 0}));
}

TEST_P(MaintenanceTest, MissingCopiesAreRepairedFromTheFirstHolder) {
  const Uuid blob = store_blob(1, {1, 2}, "payload");
  record_object("k", {{1, blob, 7}});
  servers[2]->insert(1, blob, {'o', 't', 'h', 'e', 'r'});  // a later holder with other bytes
  EXPECT_EQ(pass(), (MaintenancePass{1, 0}));
  ASSERT_TRUE(servers[0]->holds(1, blob));
  const auto copied = *servers[0]->blob(1, blob);
  EXPECT_EQ(std::string(copied.begin(), copied.end()), "payload");

  // A referenced blob whose only copy cannot be read stays unrepaired; the pass still succeeds.
  const Uuid lonely = store_blob(0, {2});
  record_object("lonely", {{0, lonely, 6}});
  servers[2]->set_fault(BlobFault::ServerError, BlobOp::Get);
  EXPECT_EQ(pass(), (MaintenancePass{0, 0}));
  EXPECT_EQ(holders(0, lonely), 1);
}

TEST_P(MaintenanceTest, UnlistableReplicasTakeNoPart) {
  const Uuid orphan = store_blob(0, {0, 1});
  servers[1]->set_fault(BlobFault::Refuse);
  pass();
  pass();
  EXPECT_FALSE(servers[0]->holds(0, orphan));
  EXPECT_TRUE(servers[1]->holds(0, orphan)) << "a replica that could not be listed is left alone";
  // Every replica down: nothing happens and nothing fails.
  servers[0]->set_fault(BlobFault::Refuse);
  servers[2]->set_fault(BlobFault::Refuse);
  EXPECT_EQ(pass(), (MaintenancePass{0, 0}));
}

TEST_P(MaintenanceTest, AnUnreadableManifestStopsDeletionsForThePass) {
  const Uuid orphan = store_blob(0, {0, 1, 2});
  const Uuid behind_bad_row = store_blob(1, {0, 1, 2});
  S3Object bad;
  bad.id = S3Object::oid("b", "bad");
  bad.bucket = "b";
  bad.key = "bad";
  bad.manifest_json = R"([{"pg":1,"blob":")" + behind_bad_row.to_string() + R"(","len":6},])";
  ASSERT_TRUE(run(index_->put(bad)));

  log::Capture events;
  pass();
  pass();
  pass();
  EXPECT_EQ(holders(0, orphan), 3);
  EXPECT_EQ(holders(1, behind_bad_row), 3);
  const auto logged = events.find("unreadable manifest; this pass deletes nothing");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].level, log::Level::error);
  EXPECT_EQ(logged[0].field("id"), "b/bad");
  EXPECT_EQ(logged[0].field("table"), "s3object");

  // Once the row is replaced by a readable one, reclaiming resumes.
  bad.set_manifest({});
  ASSERT_TRUE(run(index_->put(bad)));
  pass();
  EXPECT_EQ(holders(0, orphan), 0);
  EXPECT_EQ(holders(1, behind_bad_row), 0);
}

TEST_P(MaintenanceTest, InflightWritesAreSpared) {
  // A slow striped write: its first stripe is stored, then two passes go by before its row lands.
  auto write = inflight->begin();
  const Uuid stripe1 = Uuid::random_v4();
  write.add(stripe1);
  for (auto& s : servers) s->insert(0, stripe1, {'a'});
  pass();
  const Uuid stripe2 = Uuid::random_v4();
  write.add(stripe2);
  for (auto& s : servers) s->insert(1, stripe2, {'b'});
  pass();
  pass();
  EXPECT_EQ(holders(0, stripe1), 3);
  EXPECT_EQ(holders(1, stripe2), 3);
  record_object("slow", {{0, stripe1, 1}, {1, stripe2, 1}});
  write.settle();
  pass();
  pass();
  EXPECT_EQ(holders(0, stripe1), 3);
  EXPECT_EQ(holders(1, stripe2), 3);

  // A write whose row write timed out: its blobs stay protected for two more passes, then are
  // reclaimed like any orphan if no row ever came.
  auto timed_out = inflight->begin();
  const Uuid lost = Uuid::random_v4();
  timed_out.add(lost);
  for (auto& s : servers) s->insert(0, lost, {'c'});
  timed_out.settle_uncertain();
  pass();
  pass();
  EXPECT_EQ(holders(0, lost), 3);
  pass();  // first sighting as unreferenced
  EXPECT_EQ(holders(0, lost), 3);
  pass();
  EXPECT_EQ(holders(0, lost), 0);
}

TEST_P(MaintenanceTest, CopiesThatBackgroundSendsDidNotDeliverAreRepaired) {
  struct Case {
    std::string_view name;
    std::uint64_t room;             // of the background budget
    std::chrono::milliseconds idle;  // of the blob client
  } cases[] = {
      {"dropped for want of room", 0, std::chrono::seconds(30)},
      // Short enough to end the hung send soon, long enough for the answering replicas when loaded.
      {"failed after the put returned", BackgroundBudget::kDefaultBytes, std::chrono::milliseconds(1000)},
  };
  for (const auto& c : cases) {
    servers[2]->set_fault(BlobFault::Hang, BlobOp::Put);
    const auto connections_before = servers[2]->connections();
    const Blobs blobs(*placement, {std::chrono::milliseconds(500), c.idle}, BackgroundBudget::create(c.room));
    std::vector<BlobRef> refs;
    for (int i = 0; i < 3; ++i) {
      const Uuid id = Uuid::random_v4();
      auto pg = run(blobs.put(id, std::make_shared<const ByteBuffer>(ByteBuffer::copy_of(std::vector<std::uint8_t>(
                                      100, static_cast<std::uint8_t>(i))))));
      ASSERT_TRUE(pg) << c.name << ": " << pg.error().message;
      refs.push_back({*pg, id, 100});
    }
    // Each send has connected before it could be stopped; once all three connections are over,
    // no request still waits to be read under a cleared fault.
    const auto over = [&] {
      return servers[2]->connections() == connections_before + 3 && servers[2]->open_connections() == 0;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!over() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(over()) << c.name << ": the slow sends are over";
    record_object(std::string(c.name), refs);
    servers[2]->set_fault(BlobFault::None);

    EXPECT_EQ(pass(), (MaintenancePass{3, 0})) << c.name;
    for (const BlobRef& ref : refs) {
      EXPECT_EQ(holders(ref.pg, ref.blob), 3) << c.name;
      EXPECT_EQ(servers[2]->blob(ref.pg, ref.blob), servers[0]->blob(ref.pg, ref.blob)) << c.name;
    }
  }
}

TEST_P(MaintenanceTest, AManifestThatCannotBeWrittenDeletesNothing) {
  const Uuid orphan = store_blob(0, {0, 1, 2});
  pass();
  run(node_->shutdown());
  for (auto& s : servers) s->clear_requests();
  auto failed = run(maintenance->run_once());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(holders(0, orphan), 3);
  for (auto& s : servers) EXPECT_EQ(s->count(BlobOp::Delete), 0u);
  // The candidates stand for the next pass.
  EXPECT_TRUE(maintenance->candidates().contains({0, orphan}));
}

TEST_P(MaintenanceTest, LeadershipTimeoutIsTwiceTheLongestElection) {
  EXPECT_EQ(maintenance->leadership_timeout(), std::chrono::milliseconds(1200));
}

INSTANTIATE_TEST_SUITE_P(Windows, MaintenanceTest, ::testing::Values(Maintenance::kPieceReferences, std::size_t{1}),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return info.param == 1 ? std::string("GroupByGroup") : std::string("Whole");
                         });

}  // namespace
}  // namespace quorv::gw

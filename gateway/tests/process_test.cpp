// The quorv-s3 executable against fixture servers: first start, restart, and the refused
// replicated-index settings.
#include "process_harness.h"

#include "http_test_util.h"
#include "ruvel/node.h"
#include "ruvel/store.h"
#include "sign_util.h"

namespace quorv::gw {
namespace {

using namespace std::chrono_literals;
using testing::Gateway;
using testing::free_port;
using testing::kListening;

using ProcessTest = testing::ProcessFixture;

constexpr std::string_view kInitialising = "initialising a one-voter group";

TEST_F(ProcessTest, StartsServesAndRestartsOnItsData) {
  const std::uint16_t port = free_port();
  {
    Gateway gw(env(port), dir_.path() / "first.log");
    ASSERT_TRUE(gw.wait_for(kListening)) << gw.output();
    EXPECT_NE(gw.output().find(kInitialising), std::string::npos);
    EXPECT_NE(gw.output().find("access_keys=\"[\\\"AKDEV\\\"]\""), std::string::npos) << gw.output();
    EXPECT_NE(gw.output().find("pg_count=2"), std::string::npos);

    testing::RawClient c(port);
    std::string request = "GET /b1/k HTTP/1.1\r\n";
    for (const auto& [k, v] : testing::sign_request("GET", "/b1/k", "", "AKDEV", "dev-secret")) {
      request += k + ": " + v + "\r\n";
    }
    c.send(request + "\r\n");
    auto answer = c.read();
    // Served through the object index: the key is not there.
    EXPECT_EQ(answer.result_int(), 404);
    EXPECT_NE(answer.body().find("<Code>NoSuchKey</Code>"), std::string::npos);
    c.send("GET /b1/k HTTP/1.1\r\nHost: s3.test\r\n\r\n");
    EXPECT_EQ(c.read().result_int(), 403);
  }
  {
    auto store = ruvel::Store::open(dir_.path() / "data" / ruvel::kStoreFileName);
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    for (const char* table : {"s3object", "s3mpu", "s3mpupart", "s3delman"}) {
      EXPECT_TRUE(store->has_table(table)) << table;
    }
  }
  Gateway again(env(port), dir_.path() / "second.log");
  ASSERT_TRUE(again.wait_for(kListening)) << again.output();
  EXPECT_EQ(again.output().find(kInitialising), std::string::npos) << again.output();
}

TEST_F(ProcessTest, RaftListenerOnTheIpv6Loopback) {
  {
    boost::asio::io_context io;
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor probe(io);
    probe.open(boost::asio::ip::tcp::v6(), ec);
    if (!ec) probe.bind({boost::asio::ip::make_address("::1"), 0}, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  }
  auto e = env(free_port());
  e["QUORV_S3_INDEX_LISTEN"] = "[::1]:0";
  Gateway gw(e, dir_.path() / "v6.log");
  ASSERT_TRUE(gw.wait_for(kListening)) << gw.output();
  EXPECT_NE(gw.output().find("[::1]:"), std::string::npos) << "the voter's address is the IPv6 listener";
}

TEST_F(ProcessTest, ReplicatedIndexSettingsAreRefused) {
  const std::string gate =
      "Error: a replicated object index was requested (QUORV_S3_INDEX_PEERS set or a non-loopback "
      "QUORV_S3_INDEX_LISTEN) but is not yet operable \xE2\x80\x94 ADR-0059 P2 (raft mTLS + peer authz) is "
      "pending, and the multi-gateway design is ADR-0073 M6. Unset them to run single-node.\n";
  const std::pair<const char*, const char*> settings[] = {
      {"QUORV_S3_INDEX_PEERS", "2@127.0.0.1:7001"},
      {"QUORV_S3_INDEX_LISTEN", "0.0.0.0:0"},
      {"QUORV_S3_INDEX_LISTEN", "localhost:0"},
  };
  int n = 0;
  for (const auto& [name, value] : settings) {
    auto e = env(free_port());
    e[name] = value;
    Gateway gw(e, dir_.path() / ("gate" + std::to_string(n++) + ".log"));
    EXPECT_EQ(gw.exit_status(), 1) << name;
    EXPECT_NE(gw.output().find(gate), std::string::npos) << gw.output();
  }
  // A configuration error ends start-up the same way.
  auto e = env(free_port());
  e.erase("QUORV_S3_CPLANE_TOKEN");
  Gateway gw(e, dir_.path() / "config.log");
  EXPECT_EQ(gw.exit_status(), 1);
  EXPECT_NE(gw.output().find("Error: QUORV_S3_CPLANE_TOKEN is required\n"), std::string::npos) << gw.output();
}

}  // namespace
}  // namespace quorv::gw

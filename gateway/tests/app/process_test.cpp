// The quorv-s3 executable against fixture servers: first start, restart, the website listener, the
// refused replicated-index settings, and hostile clients that must leave it serving with bounded
// resources.
#include "support/process_harness.h"

#include <sys/resource.h>

#include <atomic>

#include "support/http_test_util.h"
#include "testing/scripted_server.h"
#include "ruvel/node.h"
#include "ruvel/store.h"
#include "support/sign_util.h"
#include "testing/eventually.h"

namespace quorv::gw {
namespace {

using namespace std::chrono_literals;
using testing::Gateway;
using testing::free_port;
using testing::kListening;
using testing::read_file;
using testing::start_gateway;

using ProcessTest = testing::ProcessFixture;

constexpr std::string_view kInitialising = "initialising a one-voter group";

TEST_F(ProcessTest, StartsServesAndRestartsOnItsData) {
  std::uint16_t port = 0;
  {
    const auto gw = start_gateway([&] { return env(port = free_port()); }, dir_.path() / "first.log");
    ASSERT_TRUE(gw->wait_for(kListening)) << gw->output();
    EXPECT_NE(gw->output().find(kInitialising), std::string::npos);
    EXPECT_NE(gw->output().find("access_keys=\"[\\\"AKDEV\\\"]\""), std::string::npos) << gw->output();
    EXPECT_NE(gw->output().find("pg_count=2"), std::string::npos);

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
  const auto again = start_gateway([&] { return env(free_port()); }, dir_.path() / "second.log");
  ASSERT_TRUE(again->wait_for(kListening)) << again->output();
  EXPECT_EQ(again->output().find(kInitialising), std::string::npos) << again->output();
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
  const auto gw = start_gateway(
      [&] {
        auto e = env(free_port());
        e["QUORV_S3_INDEX_LISTEN"] = "[::1]:0";
        return e;
      },
      dir_.path() / "v6.log");
  ASSERT_TRUE(gw->wait_for(kListening)) << gw->output();
  EXPECT_NE(gw->output().find("[::1]:"), std::string::npos) << "the voter's address is the IPv6 listener";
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
  // A configuration error ends start-up the same way, a control-plane URL that does not parse
  // included: it is neither called with a wrapped port nor thrown as an exception.
  struct ConfigCase {
    const char* name;
    const char* value;  // unset when null
    std::string_view error;
  };
  const ConfigCase config_errors[] = {
      {"QUORV_S3_CPLANE_TOKEN", nullptr, "Error: QUORV_S3_CPLANE_TOKEN is required\n"},
      {"QUORV_S3_CPLANE", "http://127.0.0.1:",
       "Error: QUORV_S3_CPLANE: invalid URL http://127.0.0.1:: the port is not a number from 1 to 65535\n"},
  };
  for (const auto& [name, value, error] : config_errors) {
    auto e = env(free_port());
    if (value)
      e[name] = value;
    else
      e.erase(name);
    Gateway gw(e, dir_.path() / ("config" + std::to_string(n++) + ".log"));
    EXPECT_EQ(gw.exit_status(), 1) << name;
    EXPECT_NE(gw.output().find(error), std::string::npos) << gw.output();
  }
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

std::uint64_t resident_bytes(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

using quorv::testing::eventually;

// The whole request, body included.
std::string signed_request(std::string_view method, std::string_view target, std::string_view body) {
  std::string head = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& [k, v] : testing::sign_request(method, target, body, "AKDEV", "dev-secret")) {
    head += k + ": " + v + "\r\n";
  }
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Freed memory comes back to the count at once instead of after a long quarantine.
constexpr std::string_view kSmallQuarantine = "quarantine_size_mb=16";

std::map<std::string, std::string> with_small_quarantine(std::map<std::string, std::string> env) {
  const char* given = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] =
      given && *given ? std::string(given) + ":" + std::string(kSmallQuarantine) : std::string(kSmallQuarantine);
  return env;
}

// The settings that add the website listener on `web_port` for `domain`.
std::map<std::string, std::string> with_website(std::map<std::string, std::string> env, std::uint16_t web_port,
                                                std::string_view domain) {
  env["QUORV_S3_WEBSITE_LISTEN"] = "127.0.0.1:" + std::to_string(web_port);
  env["QUORV_S3_WEBSITE_DOMAIN"] = std::string(domain);
  return env;
}

// With the connection cap reached, a client that gets in is served; the cap was reported once, and
// no accept failed for want of a descriptor.
void expect_served_at_the_cap(Gateway& gw, std::uint16_t port, std::string_view key) {
  const std::string target = "/b1/" + std::string(key);
  testing::RawClient c(port, 60s);
  c.send(signed_request("PUT", target, "payload"));
  boost::system::error_code ec;
  EXPECT_EQ(c.read(ec).result_int(), 200);
  ASSERT_FALSE(ec) << ec.message() << "\n" << gw.output();
  c.send(signed_request("GET", target, ""));
  EXPECT_EQ(c.read(ec).body(), "payload");
  ASSERT_FALSE(ec) << ec.message();
  const std::string out = gw.output();
  std::size_t reached = 0;
  for (auto at = out.find("connection limit reached"); at != std::string::npos;
       at = out.find("connection limit reached", at + 1))
    ++reached;
  EXPECT_EQ(reached, 1u) << out;
  EXPECT_EQ(out.find("accepting a connection failed"), std::string::npos) << out;
}

// Clients that read the first KiB of a large object and leave: each download's fetches end with
// it, and neither blob connections, descriptors nor memory stay behind.
TEST_F(ProcessTest, AbandonedDownloadsReleaseEverything) {
  std::uint16_t port = 0;
  const auto started =
      start_gateway([&] { return with_small_quarantine(env(port = free_port())); }, dir_.path() / "abandoned.log");
  Gateway& gw = *started;
  ASSERT_TRUE(gw.wait_for(kListening)) << gw.output();

  std::string object(40 << 20, '\0');
  for (std::size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>(i * 7 + i / 4096);
  {
    testing::RawClient c(port, 60s);
    c.send(signed_request("PUT", "/b1/big", object));
    ASSERT_EQ(c.read().result_int(), 200);
  }
  const auto blob_connections = [&] {
    std::uint64_t n = 0;
    for (const auto& b : blobs_) n += b->open_connections();
    return n;
  };
  ASSERT_TRUE(eventually([&] { return blob_connections() == 0; }));
  const std::size_t descriptors = open_descriptors(gw.pid());

  // Two rounds: the first warms the allocator's caches, so growth in the second beyond the buffer
  // pool is what the abandoned downloads left behind.
  std::uint64_t resident[2] = {};
  for (auto& after_round : resident) {
    for (int i = 0; i < 20; ++i) {
      testing::RawClient c(port);
      c.send(signed_request("GET", "/b1/big", ""));
      char first[1024];
      c.socket().read_some(boost::asio::buffer(first));
    }
    EXPECT_TRUE(eventually([&] { return blob_connections() == 0; })) << blob_connections();
    EXPECT_TRUE(eventually([&] { return open_descriptors(gw.pid()) <= descriptors; }))
        << open_descriptors(gw.pid()) << " descriptors, " << descriptors << " before";
    after_round = resident_bytes(gw.pid());
  }
  // Up to eight idle 16 MiB buffers of the shared pool may come into use in either round; one
  // leaked download holds about 36 MiB, twenty of them over 500 MiB.
  EXPECT_LT(resident[1], resident[0] + (128ull << 20) + (100ull << 20)) << resident[0];
  EXPECT_EQ(gw.output().find("blob get failed"), std::string::npos) << gw.output();

  testing::RawClient c(port, 60s);
  c.send(signed_request("GET", "/b1/big", ""));
  auto whole = c.read();
  EXPECT_EQ(whole.result_int(), 200);
  EXPECT_TRUE(whole.body() == object);
}

// Thousands of idle clients against a small descriptor table: the gateway raises its soft limit,
// stops accepting short of the table so that its own calls still get descriptors, makes room by
// closing the idle connection that waited longest, and says so once.
TEST_F(ProcessTest, IdleConnectionsLeaveRoomForTheGatewaysOwnCalls) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 2048) GTEST_SKIP() << "the test needs 2048 descriptors of its own";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);

  std::uint16_t port = 0;
  const auto started = start_gateway([&] { return env(port = free_port()); }, dir_.path() / "descriptors.log",
                                     kListening, "ulimit -Sn 64 && ulimit -Hn 512");
  Gateway& gw = *started;
  ASSERT_TRUE(gw.wait_for(kListening)) << gw.output();
  EXPECT_NE(gw.output().find("descriptor limit raised from=64 to=512"), std::string::npos) << gw.output();

  std::vector<std::unique_ptr<testing::RawClient>> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<testing::RawClient>(port));
  // The request below must meet a full table, however long the gateway takes to accept.
  ASSERT_TRUE(gw.wait_for("connection limit reached")) << gw.output();

  expect_served_at_the_cap(gw, port, "while-full");
}

// Idle clients of the S3 and the website listener together are more than the descriptor table
// holds, though those of either alone are not: the two listeners keep to one cap, so the gateway
// still accepts without failing and serves a request that needs its own connections.
TEST_F(ProcessTest, BothListenersKeepToOneConnectionCap) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 4096) GTEST_SKIP() << "the test needs 4096 descriptors of its own";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);

  std::uint16_t port = 0;
  std::uint16_t web_port = 0;
  constexpr std::string_view kWebsiteListening = "quorv-s3 website endpoint listening (ADR-0055)";
  const auto started = start_gateway(
      [&] { return with_website(env(port = free_port()), web_port = free_port(), "sites.test"); },
      dir_.path() / "two-listeners.log", kWebsiteListening, "ulimit -Sn 64 && ulimit -Hn 512");
  Gateway& gw = *started;
  ASSERT_TRUE(gw.wait_for(kWebsiteListening)) << gw.output();

  // 300 on each: under a per-listener cap of three quarters of 512, over the table together.
  std::vector<std::unique_ptr<testing::RawClient>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<testing::RawClient>(web_port));
    idle.push_back(std::make_unique<testing::RawClient>(port));
  }
  EXPECT_TRUE(gw.wait_for("connection limit reached", 60s)) << gw.output();

  expect_served_at_the_cap(gw, port, "both-full");
}

// Anonymous clients pushing 256 MiB bodies at once (and one trailer built to break the parser):
// each is refused before its body is read, so the gateway's memory stays flat, and it keeps
// serving.
TEST_F(ProcessTest, UnauthenticatedUploadsAreRefusedWithoutReadingThem) {
  std::uint16_t port = 0;
  const auto started =
      start_gateway([&] { return with_small_quarantine(env(port = free_port())); }, dir_.path() / "anonymous.log");
  Gateway& gw = *started;
  ASSERT_TRUE(gw.wait_for(kListening)) << gw.output();
  const std::uint64_t resident = resident_bytes(gw.pid());

  std::atomic<std::uint64_t> peak{resident};
  std::atomic<bool> sending{true};
  std::thread sampler([&] {
    while (sending) {
      peak = std::max(peak.load(), resident_bytes(gw.pid()));
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<int> statuses(6, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&, i] {
      testing::RawClient c(port, 30s);
      const bool chunked = i % 2 == 1;
      c.send(std::string(i < 3 ? "PUT /b1/k" : "POST /b1?delete") + " HTTP/1.1\r\nHost: s3.test\r\n" +
             (chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: 268435456\r\n\r\n"));
      const std::string block(1 << 20, 'x');
      const std::string framed = chunked ? "100000\r\n" + block + "\r\n" : block;
      for (int n = 0; n < 256; ++n) {
        if (c.try_send(framed)) break;
      }
      boost::system::error_code ec;
      const auto answer = c.read(ec);
      statuses[i] = ec ? 0 : answer.result_int();
    });
  }
  for (auto& t : clients) t.join();
  sending = false;
  sampler.join();
  for (int status : statuses) EXPECT_TRUE(status == 403 || status == 0) << status;
  EXPECT_LT(peak.load(), resident + (100ull << 20)) << resident;

  // A trailer field too long for the HTTP library's own field store.
  testing::RawClient c(port);
  (void)c.try_send("PUT /b1/k HTTP/1.1\r\nHost: s3.test\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nx-t: " +
                   std::string(65600, 'a') + "\r\n\r\n");
  boost::system::error_code ec;
  const auto answer = c.read(ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(answer.result_int() == 400 || answer.result_int() == 403) << answer.result_int();

  testing::RawClient after(port);
  after.send(signed_request("PUT", "/b1/after", "still serving"));
  const auto served = after.read(ec);
  ASSERT_FALSE(ec) << ec.message() << "\n" << gw.output();
  EXPECT_EQ(served.result_int(), 200);
}

TEST_F(ProcessTest, WebsiteListenerServesNextToTheS3Listener) {
  std::string state = cp_->state();
  state.pop_back();
  ASSERT_TRUE(cp_->set_state(state + R"(,"staticSites":{"demo":{"project":"p1","bucket":"b1","prefix":"v1"}}})"));
  std::uint16_t port = 0;
  std::uint16_t web_port = 0;
  constexpr std::string_view kWebsiteListening = "quorv-s3 website endpoint listening (ADR-0055)";
  const auto started = start_gateway(
      [&] { return with_website(env(port = free_port()), web_port = free_port(), " Sites.Test "); },
      dir_.path() / "website.log", kWebsiteListening);
  Gateway& gw = *started;
  ASSERT_TRUE(gw.wait_for(kWebsiteListening)) << gw.output();
  EXPECT_NE(gw.output().find(fmt::format("listen=127.0.0.1:{} domain=sites.test", web_port)), std::string::npos)
      << gw.output();

  testing::RawClient web(web_port);
  web.send("GET /docs/ HTTP/1.1\r\nHost: demo.web.sites.test\r\n\r\n");
  auto answer = web.read();
  EXPECT_EQ(answer.result_int(), 404);  // the site is known, the file is not
  EXPECT_EQ(answer.body(), "not found\n");
  web.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(web.read().body(), "unknown site\n");

  testing::RawClient s3(port);
  s3.send("GET /b1/k HTTP/1.1\r\nHost: s3.test\r\n\r\n");
  EXPECT_EQ(s3.read().result_int(), 403);
}

// Start-up wires the proxy to its feed: a bucket of the fed catalog is served by its provider,
// and with the proxy switched off the same request stays with the local handlers.
TEST_F(ProcessTest, ProxyServesTheFedCatalog) {
  quorv::testing::ScriptedServer provider(
      [](const quorv::testing::Received&) { return quorv::testing::answer("200 OK", "from the provider"); });
  ASSERT_TRUE(cp_->set_state(state(fmt::format(
      R"(,"proxyCatalog":{{"backends":[{{"id":"p","endpoint":"http://127.0.0.1:{}","region":"r","accessKey":"PK",)"
      R"("secretKey":"PS"}}],"buckets":[{{"name":"px","project":"t","backend":"p","physicalName":"phys-px"}}],)"
      R"("keys":[{{"accessKey":"AKPX","secret":"px-secret","project":"t"}}]}})",
      provider.port()))));
  const auto request = [] {
    const auto p = testing::signer_for("AKPX", "px-secret").sign({"GET", "px", "k"}, quorv::testing::Payload::hashed(""));
    std::string wire = "GET " + p.target + " HTTP/1.1\r\n";
    for (const auto& [k, v] : p.headers) wire += k + ": " + v + "\r\n";
    return wire + "\r\n";
  };
  std::uint16_t port = 0;
  {
    const auto started = start_gateway(
        [&] {
          auto on = env(port = free_port());
          on.erase("QUORV_S3_PROXY");
          return on;
        },
        dir_.path() / "proxy.log");
    Gateway& gw = *started;
    ASSERT_TRUE(gw.wait_for(kListening)) << gw.output();
    EXPECT_NE(gw.output().find("object-storage proxy serving active (ADR-0075, catalog from the cplane feed) base="),
              std::string::npos)
        << gw.output();
    // The first catalog arrives with the feed's first fetch, right after start-up.
    int status = 0;
    std::string body;
    for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
      testing::RawClient c(port);
      c.send(request());
      auto answer = c.read();
      status = answer.result_int();
      body = answer.body();
      if (status != 200) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(status, 200) << body;
    EXPECT_EQ(body, "from the provider");
  }
  const auto started = start_gateway(
      [&] {
        auto off = env(port = free_port());
        off["QUORV_S3_PROXY"] = "0";
        return off;
      },
      dir_.path() / "no-proxy.log");
  Gateway& gw = *started;
  ASSERT_TRUE(gw.wait_for(kListening)) << gw.output();
  EXPECT_EQ(gw.output().find("object-storage proxy"), std::string::npos);
  testing::RawClient c(port);
  c.send(request());
  EXPECT_EQ(c.read().result_int(), 403);  // the local handlers know neither the key nor the bucket
  EXPECT_EQ(provider.connections(), 1);
}

TEST_F(ProcessTest, AWebsiteAddressInUseEndsStartUp) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Started until its S3 listener is up, so that the address found in use is the website's.
  const auto started = start_gateway(
      [&] {
        auto e = env(free_port());
        e["QUORV_S3_WEBSITE_LISTEN"] = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
        e["QUORV_S3_WEBSITE_DOMAIN"] = "sites.test";
        return e;
      },
      dir_.path() / "website-in-use.log");
  Gateway& gw = *started;
  EXPECT_EQ(gw.exit_status(), 1);
  const std::string out = gw.output();
  const auto listening = out.find(kListening);
  const auto error = out.find("Error: Address already in use\n");
  EXPECT_NE(listening, std::string::npos) << out;
  EXPECT_NE(error, std::string::npos) << out;
  EXPECT_LT(listening, error);
}

}  // namespace
}  // namespace quorv::gw

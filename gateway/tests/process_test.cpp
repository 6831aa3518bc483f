// The quorv-s3 executable against fixture servers: first start, restart, the website listener and
// the refused replicated-index settings.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "http_test_util.h"
#include "ruvel/node.h"
#include "ruvel/store.h"
#include "ruvel/temp_dir.h"
#include "sign_util.h"
#include "testing/blob_server.h"
#include "testing/control_plane.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace quorv::gw {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the system pick an unused port. The acceptor closes on return, which releases the
// number for the child to bind.
std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// A file that cannot be opened gives an empty string, so a log that does not exist yet reads as no
// output.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The gateway as a child process with its output in a file.
class Gateway {
 public:
  // Inherited QUORV_S3_ variables are dropped, so settings from the calling shell cannot change a
  // test; the gateway sees just the ones in env.
  Gateway(std::map<std::string, std::string> env, std::filesystem::path log) : log_(std::move(log)) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
      const std::string_view kv(*e);
      if (!kv.starts_with("QUORV_S3_")) entries.emplace_back(kv);
    }
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers refer into entries, which must be complete by now and stay alive until the
    // spawn: adding a string later could move the others.
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added, so descriptor 1 is already the log when
    // standard error is joined to it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    char* argv[] = {const_cast<char*>(QUORV_S3_BIN), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, QUORV_S3_BIN, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // A failed ASSERT returns from the test early, and this still ends the child.
  ~Gateway() { stop(); }

  // Waits for `text` in the output; false when the process ended or time ran out first.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (output().find(text) != std::string::npos) return true;
      // The child may write the text and exit after the read above, so the log is read once more
      // before giving up.
      if (exited()) return output().find(text) != std::string::npos;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The exit status once the process ends (waits up to `limit`), or -1.
  int exit_status(std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!exited() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    // The call to exited comes first because it fills status_. A child still running at the limit
    // and one ended by a signal both give -1.
    return exited() && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  // SIGKILL leaves the child no orderly shutdown. The blocking waitpid returns once it is gone, so
  // its port and data directory can be used again right away.
  void stop() {
    if (pid_ > 0 && !exited()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      done_ = true;
    }
  }
  std::string output() const { return read_file(log_); }

 private:
  // A child can be reaped only once, so done_ remembers that it happened and later calls leave
  // status_ as it is.
  bool exited() {
    if (done_) return true;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
    return done_;
  }
  std::filesystem::path log_;
  // Stays out of reach of the kill in stop, which needs a positive number: kill with -1 would
  // signal every process the user may signal.
  pid_t pid_ = -1;
  int status_ = 0;
  bool done_ = false;
};

// A gateway is a local of the test body, so it is stopped before the servers and the directory
// here are destroyed.
class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest() : dir_(*ruvel::TempDir::create("gw-process-")) {
    for (int i = 0; i < 3; ++i) blobs_.push_back(std::move(*quorv::testing::BlobServer::start()));
    cp_ = std::move(*quorv::testing::ControlPlane::start());
    std::string replicas;
    for (const auto& b : blobs_) replicas += (replicas.empty() ? "" : ",") + ("\"" + b->address() + "\"");
    // Doubled braces are literal ones for fmt. {0} appears twice, so both entries of pgs list the
    // same three servers, in line with the replicationFactor of 3.
    const std::string state = fmt::format(
        R"({{"placement":{{"pgCount":2,"replicationFactor":3,"blobPort":1,"pgs":[)"
        R"({{"index":0,"epoch":1,"replicas":[{0}]}},{{"index":1,"epoch":1,"replicas":[{0}]}}]}},)"
        R"("settings":{{"spec":{{"objectDomains":[]}}}},)"
        R"("projects":{{"p1":[{{"spec":{{"name":"b1"}}}}]}}}})",
        replicas);
    EXPECT_TRUE(cp_->set_state(state));
  }

  // Returns a fresh map that a test may extend or erase from. The data directory is the same on
  // each call, which lets a second process find the data of the first.
  std::map<std::string, std::string> env(std::uint16_t port) const {
    return {{"QUORV_S3_LISTEN", "127.0.0.1:" + std::to_string(port)},
            {"QUORV_S3_DATA_DIR", (dir_.path() / "data").string()},
            {"QUORV_S3_CPLANE", cp_->url()},
            {"QUORV_S3_CPLANE_TOKEN", cp_->token()},
            {"QUORV_S3_ACCESS_KEY", "AKDEV"},
            {"QUORV_S3_SECRET_KEY", "dev-secret"},
            {"QUORV_S3_PROJECT", "p1"},
            {"QUORV_S3_PROXY", "0"}};
  }

  ruvel::TempDir dir_;
  std::vector<std::unique_ptr<quorv::testing::BlobServer>> blobs_;
  std::unique_ptr<quorv::testing::ControlPlane> cp_;
};

// Start-up is recognised by this log text, so a new wording in the program must be matched here.
constexpr std::string_view kListening = "quorv-s3 object-storage gateway listening (placement from cplane)";
constexpr std::string_view kInitialising = "initialising a one-voter group";

TEST_F(ProcessTest, StartsServesAndRestartsOnItsData) {
  const std::uint16_t port = free_port();
  {
    // The inner scope ends the first process before its store is opened directly and the same port
    // is used again.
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
    // The same connection without a signature now gets 403 instead of 404, so one authenticated
    // request does not cover the next.
    c.send("GET /b1/k HTTP/1.1\r\nHost: s3.test\r\n\r\n");
    EXPECT_EQ(c.read().result_int(), 403);
  }
  {
    // The process was killed, so these tables must have reached the disk without a shutdown step.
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
    // The error_code overloads turn a host without IPv6 into a skipped test rather than an
    // exception.
    boost::asio::io_context io;
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor probe(io);
    probe.open(boost::asio::ip::tcp::v6(), ec);
    if (!ec) probe.bind({boost::asio::ip::make_address("::1"), 0}, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  }
  auto e = env(free_port());
  // A literal loopback address is accepted, unlike the settings refused in the next test.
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
  // The host name localhost is refused as well: it does not pass as a loopback address the way
  // [::1] does.
  const std::pair<const char*, const char*> settings[] = {
      {"QUORV_S3_INDEX_PEERS", "2@127.0.0.1:7001"},
      {"QUORV_S3_INDEX_LISTEN", "0.0.0.0:0"},
      {"QUORV_S3_INDEX_LISTEN", "localhost:0"},
  };
  int n = 0;
  for (const auto& [name, value] : settings) {
    // A fresh map for each round, so one setting cannot cause the refusal expected of another.
    auto e = env(free_port());
    e[name] = value;
    Gateway gw(e, dir_.path() / ("gate" + std::to_string(n++) + ".log"));
    // Waiting for the exit first also means that the log is complete when it is searched.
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

TEST_F(ProcessTest, WebsiteListenerServesNextToTheS3Listener) {
  std::string state = cp_->state();
  // Removes the closing brace of the top-level JSON object, so that staticSites can be appended as
  // one more member; the appended text ends with that brace again.
  state.pop_back();
  ASSERT_TRUE(cp_->set_state(state + R"(,"staticSites":{"demo":{"project":"p1","bucket":"b1","prefix":"v1"}}})"));
  const std::uint16_t port = free_port();
  const std::uint16_t web_port = free_port();
  auto e = env(port);
  e["QUORV_S3_WEBSITE_LISTEN"] = "127.0.0.1:" + std::to_string(web_port);
  // The log line below must show this value trimmed and in lower case.
  e["QUORV_S3_WEBSITE_DOMAIN"] = " Sites.Test ";
  Gateway gw(e, dir_.path() / "website.log");
  ASSERT_TRUE(gw.wait_for("quorv-s3 website endpoint listening (ADR-0055)")) << gw.output();
  EXPECT_NE(gw.output().find(fmt::format("listen=127.0.0.1:{} domain=sites.test", web_port)), std::string::npos)
      << gw.output();

  testing::RawClient web(web_port);
  web.send("GET /docs/ HTTP/1.1\r\nHost: demo.web.sites.test\r\n\r\n");
  auto answer = web.read();
  EXPECT_EQ(answer.result_int(), 404);  // the site is known, the file is not
  EXPECT_EQ(answer.body(), "not found\n");
  // This Host names no site, so the text differs from the answer for a missing file in a known
  // site.
  web.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(web.read().body(), "unknown site\n");

  testing::RawClient s3(port);
  s3.send("GET /b1/k HTTP/1.1\r\nHost: s3.test\r\n\r\n");
  EXPECT_EQ(s3.read().result_int(), 403);
}

TEST_F(ProcessTest, AWebsiteAddressInUseEndsStartUp) {
  boost::asio::io_context io;
  // Holds the port for the whole test, so the gateway's own bind must fail.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto e = env(free_port());
  e["QUORV_S3_WEBSITE_LISTEN"] = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  e["QUORV_S3_WEBSITE_DOMAIN"] = "sites.test";
  Gateway gw(e, dir_.path() / "website-in-use.log");
  EXPECT_EQ(gw.exit_status(), 1);
  const std::string out = gw.output();
  const auto listening = out.find(kListening);
  const auto error = out.find("Error: Address already in use\n");
  EXPECT_NE(listening, std::string::npos) << out;
  EXPECT_NE(error, std::string::npos) << out;
  // The S3 listener is announced before the website address fails, so the error must also end a
  // process that has already reported itself as listening.
  EXPECT_LT(listening, error);
}

}  // namespace
}  // namespace quorv::gw

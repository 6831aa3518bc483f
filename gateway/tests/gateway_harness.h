// The whole S3 listener in one process for tests of the operations: a single-voter index node,
// fixture blob servers, a fixture control plane, the router over a real AppState, and an HTTP
// listener on a free loopback port, all driven by one io_context thread. Tests talk to it with
// the blocking test client (`client()`, signed as the tenant of project "p1").
#pragma once

#include "app_fixture.h"
#include "gateway/frame/authenticate.h"
#include "gateway/http/server.h"
#include "gateway/ops/routes.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ruvel/temp_dir.h"
#include "testing/blob_server.h"
#include "testing/control_plane.h"
#include "testing/run.h"
#include "testing/s3_client.h"

namespace quorv::gw::testing {

inline constexpr std::string_view kTenantKey = "AKTENANT";
inline constexpr std::string_view kTenantSecret = "tenant-secret";
inline constexpr std::string_view kInternalToken = "internal-tok";

// Project p1 owns "b1" (created 1.7e9 s), "pub" (public), "quota" (100 bytes) and "managed"
// (written only by the platform); project p2 owns "other".
inline constexpr std::string_view kHarnessState = R"({
  "accessKeys": {"AKTENANT": {"accessKeyId": "AKTENANT", "secretAccessKey": "tenant-secret", "project": "p1"}},
  "projects": {
    "p1": [{"spec": {"name": "b1", "createdAt": 1700000000}},
           {"spec": {"name": "pub"}},
           {"spec": {"name": "quota", "quotaBytes": 100}},
           {"spec": {"name": "managed", "platformWriteOnly": true}}],
    "p2": [{"spec": {"name": "other"}}]},
  "publicBuckets": {"pub": {"project": "p1"}}})";

struct HarnessOptions {
  int blob_servers = 1;
  std::string cplane_state = std::string(kHarnessState);
};

class GatewayHarness {
 public:
  explicit GatewayHarness(HarnessOptions options = {})
      : dir_(*ruvel::TempDir::create("gw-harness-")),
        work_(boost::asio::make_work_guard(io_)),
        thread_([this] { io_.run(); }) {
    for (int i = 0; i < options.blob_servers; ++i) {
      auto s = quorv::testing::BlobServer::start();
      EXPECT_TRUE(s) << s.error();
      blob_servers_.push_back(std::move(*s));
    }
    auto cp = quorv::testing::ControlPlane::start();
    EXPECT_TRUE(cp) << cp.error();
    cplane_ = std::move(*cp);
    EXPECT_TRUE(cplane_->set_state(options.cplane_state));

    node_ = start_index_node(io_, dir_.path());
    std::vector<std::string> addresses;
    for (const auto& s : blob_servers_) addresses.push_back(s->address());
    state_ = app_state_over(node_, addresses, *cplane_, kInternalToken);

    acceptor_.emplace(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    boost::asio::co_spawn(io_, serve_http(*acceptor_, handlers::router(state_)), boost::asio::detached);
  }

  ~GatewayHarness() {
    boost::asio::post(io_, [this] { acceptor_->close(); });
    run(node_->shutdown());
    io_.stop();
    thread_.join();
  }

  GatewayHarness(const GatewayHarness&) = delete;
  GatewayHarness& operator=(const GatewayHarness&) = delete;

  std::uint16_t port() const { return port_; }
  const std::shared_ptr<AppState>& state() const { return state_; }
  IndexStore& index() const { return *state_->index_store; }
  quorv::testing::ControlPlane& cplane() const { return *cplane_; }
  quorv::testing::BlobServer& blob_server(std::size_t i = 0) const { return *blob_servers_.at(i); }

  quorv::testing::Endpoint endpoint() const {
    quorv::testing::Endpoint e;
    e.port = port_;
    return e;
  }
  // A client signing as the tenant of project p1.
  quorv::testing::S3Client client(quorv::testing::HttpClientOptions options = {}) const {
    quorv::testing::Credentials c;
    c.access_key = std::string(kTenantKey);
    c.secret = std::string(kTenantSecret);
    return quorv::testing::S3Client(endpoint(), c, options);
  }
  // Unsigned requests.
  quorv::testing::HttpClient http() const {
    return quorv::testing::HttpClient("127.0.0.1", port_);
  }

  template <class T>
  T run(Task<T> task) {
    return quorv::testing::run_on(io_, std::move(task));
  }

 private:
  ruvel::TempDir dir_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::vector<std::unique_ptr<quorv::testing::BlobServer>> blob_servers_;
  std::unique_ptr<quorv::testing::ControlPlane> cplane_;
  std::shared_ptr<ruvel::Node> node_;
  std::shared_ptr<AppState> state_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
};

}  // namespace quorv::gw::testing

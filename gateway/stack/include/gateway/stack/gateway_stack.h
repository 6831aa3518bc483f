// The whole gateway in one process, for tests and benchmarks: an io_context thread, a
// single-voter index node on a temporary directory, fixture blob servers (one placement group),
// a fixture control plane and the application state over them, assembled as start-up does.
// Requests go in through the entry points (`send`) or, when asked for, through an S3 listener on
// a free loopback port.
#pragma once

#include "gateway/blob/stripes.h"
#include "gateway/route/app_state.h"
#include "gateway/route/router.h"
#include "gateway/http/request.h"
#include "gateway/http/server.h"
#include "gateway/index/records.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ruvel/node.h"
#include "ruvel/temp_dir.h"
#include "testing/blob_server.h"
#include "testing/control_plane.h"
#include "testing/run.h"

namespace quorv::gw::testing {

inline constexpr std::string_view kTenantKey = "AKTENANT";
inline constexpr std::string_view kTenantSecret = "tenant-secret";
inline constexpr std::string_view kInternalToken = "internal-tok";

// Project p1 owns "b1" (created 1.7e9 s), "b2", "pub" (public), "quota" (100 bytes) and
// "managed" (written only by the platform); project p2 owns "other". AKTENANT signs for p1.
inline constexpr std::string_view kStackState = R"({
  "accessKeys": {"AKTENANT": {"accessKeyId": "AKTENANT", "secretAccessKey": "tenant-secret", "project": "p1"}},
  "projects": {
    "p1": [{"spec": {"name": "b1", "createdAt": 1700000000}},
           {"spec": {"name": "b2"}},
           {"spec": {"name": "pub"}},
           {"spec": {"name": "quota", "quotaBytes": 100}},
           {"spec": {"name": "managed", "platformWriteOnly": true}}],
    "p2": [{"spec": {"name": "other"}}]},
  "publicBuckets": {"pub": {"project": "p1"}}})";

// A node that leads its own one-voter group on loopback, driven by `io` (run by another thread).
// `tables`: false leaves it without the index tables.
std::expected<std::shared_ptr<ruvel::Node>, std::string> start_index_node(boost::asio::io_context& io,
                                                                          const std::filesystem::path& dir,
                                                                          bool tables = true);

struct StackOptions {
  int blob_servers = 1;
  std::string cplane_state = std::string(kStackState);
  bool index_tables = true;  // false: the node has no index tables, so every index read fails
  bool listener = false;     // also serve the S3 listener on a loopback port
  // Blobs on disk under the stack's directory instead of in memory, and no request log: a
  // server's memory then stays out of what a benchmark measures.
  bool blobs_on_disk = false;
  HttpLimits cplane_limits;
  std::vector<std::string> object_domains;  // pinned: virtual-host requests name a bucket under these
  std::shared_ptr<ProxyGate> proxy;         // the proxy to outside providers; absent: switched off
  std::shared_ptr<MemoryBudget> memory;     // the request buffers' budget; absent: the default one
  std::shared_ptr<CplaneCalls> cplane_calls;  // the cap on control-plane calls; absent: the default one
  ServerLimits server_limits;               // of the S3 listener
};

class GatewayStack {
 public:
  static std::expected<std::unique_ptr<GatewayStack>, std::string> start(StackOptions options = {});
  ~GatewayStack();
  GatewayStack(const GatewayStack&) = delete;
  GatewayStack& operator=(const GatewayStack&) = delete;

  // Runs a task on the stack's io_context and waits for it.
  template <class T>
  T run(Task<T> task) {
    return quorv::testing::run_on(io_, std::move(task));
  }

  // One request through the entry point of its method, read as the router would against the
  // current object domains.
  Response send(Request& req);
  // The same with the given body, as project `project` by internal token.
  Response send(std::string method, std::string target, std::string body = {}, HeaderList extra = {},
                std::string project = "p1");

  // An object written straight to the blob servers and the index, in stripes of `stripe`,
  // created at `created_at` (nanoseconds since the epoch).
  std::expected<S3Object, std::string> seed(std::string bucket, std::string key, std::string_view data, std::size_t stripe = kStripeSize,
                std::string content_type = "text/plain", std::int64_t created_at = 1);
  // The data of a manifest, read from the blob servers.
  std::string data_of(const std::vector<BlobRef>& manifest) const;

  boost::asio::io_context& io() { return io_; }
  const std::shared_ptr<AppState>& state() const { return state_; }
  const EntryPoints& entry() const { return entry_; }
  IndexStore& index() const { return *state_->index_store; }
  const std::shared_ptr<ruvel::Node>& node() const { return node_; }
  quorv::testing::ControlPlane& cplane() const { return *cplane_; }
  quorv::testing::BlobServer& blob_server(std::size_t i = 0) const { return *blob_servers_.at(i); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The listener's port (0 without one).
  std::uint16_t port() const { return port_; }

 private:
  explicit GatewayStack(ruvel::TempDir dir);

  ruvel::TempDir dir_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::vector<std::unique_ptr<quorv::testing::BlobServer>> blob_servers_;
  std::unique_ptr<quorv::testing::ControlPlane> cplane_;
  std::shared_ptr<ruvel::Node> node_;
  std::shared_ptr<AppState> state_;
  EntryPoints entry_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
};

}  // namespace quorv::gw::testing

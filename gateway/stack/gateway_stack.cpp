/*
 * Runs a whole gateway inside one process for tests: blob servers, a control plane, a one-node
 * index and the app state, with an optional HTTP listener. The app state is assembled after the
 * others because it needs their addresses, URL and node. The constructor starts a thread that runs
 * io_, and the node, the listener and the requests work on that loop. The destructor takes these
 * down in order and then joins the thread.
 */
#include "gateway/stack/gateway_stack.h"

#include "blob/stripe_writer.h"
#include "gateway/http/server.h"
#include "gateway/index/index_store.h"
#include "gateway/ops/routes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace quorv::gw::testing {

// Brings up a node that is its own only voter, so it can become leader without peers, and waits up
// to 10 seconds for that. An error text starts with the step that failed.
std::expected<std::shared_ptr<ruvel::Node>, std::string> start_index_node(boost::asio::io_context& io,
                                                                          const std::filesystem::path& dir,
                                                                          bool tables) {
  using quorv::testing::run_on;
  // Port 0 lets the system choose a free one, so several stacks can run side by side.
  ruvel::NodeConfig config{
      .id = 1,
      .listener = boost::asio::ip::tcp::acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0}),
      .data_dir = dir};
  auto built = run_on(io, ruvel::Node::build(std::move(config)));
  if (!built) return std::unexpected("index node: " + built.error().to_string());
  auto node = std::shared_ptr<ruvel::Node>(std::move(*built));
  // The voter's address can be given only after the build, once the chosen port is known.
  std::vector<std::pair<std::uint64_t, boost::asio::ip::tcp::endpoint>> voters{{1, node->addr()}};
  if (auto r = run_on(io, node->initialize_voters(voters)); !r) return std::unexpected("voters: " + r.error().to_string());
  if (auto r = run_on(io, node->wait_for_leader(std::chrono::seconds(10))); !r) {
    return std::unexpected("leader: " + r.error().to_string());
  }
  node->set_write_timeout(std::chrono::seconds(10));
  if (tables) {
    if (auto r = run_on(io, ensure_index_tables(*node)); !r) return std::unexpected("tables: " + r.error().to_string());
  }
  return node;
}

// The work guard keeps io_.run from returning while the loop has nothing to do.
GatewayStack::GatewayStack(ruvel::TempDir dir)
    : dir_(std::move(dir)), work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

std::expected<std::unique_ptr<GatewayStack>, std::string> GatewayStack::start(StackOptions options) {
  auto dir = ruvel::TempDir::create("gw-stack-");
  if (!dir) return std::unexpected(dir.error().to_string());
  // From here on an early return destroys the half-built stack, so the destructor must cope with
  // members not yet set.
  std::unique_ptr<GatewayStack> s(new GatewayStack(std::move(*dir)));

  std::vector<std::string> addresses;
  for (int i = 0; i < options.blob_servers; ++i) {
    quorv::testing::BlobServerOptions blob_options;
    if (options.blobs_on_disk) {
      blob_options.dir = s->dir() / ("blobs-" + std::to_string(i));
      blob_options.record_requests = false;
    }
    auto server = quorv::testing::BlobServer::start(blob_options);
    if (!server) return std::unexpected("blob server: " + server.error());
    addresses.push_back((*server)->address());
    s->blob_servers_.push_back(std::move(*server));
  }
  auto cplane = quorv::testing::ControlPlane::start();
  if (!cplane) return std::unexpected("control plane: " + cplane.error());
  s->cplane_ = std::move(*cplane);
  if (!s->cplane_->set_state(options.cplane_state)) return std::unexpected(std::string("control plane state refused"));

  std::filesystem::create_directories(s->dir() / "node");
  auto node = start_index_node(s->io_, s->dir() / "node", options.index_tables);
  if (!node) return std::unexpected(node.error());
  s->node_ = std::move(*node);

  Placement placement;
  // One placement group, with all the blob servers as its replicas.
  placement.pg_count = 1;
  placement.replicas = {addresses};
  placement.epochs = {0};
  AppParts parts;
  parts.index_store = std::make_shared<IndexStore>(s->node_);
  parts.placement = PlacementHandle(std::move(placement));
  parts.cplane_url = s->cplane_->url();
  parts.cplane_token = s->cplane_->token();
  parts.cplane_limits = options.cplane_limits;
  parts.cplane_calls = options.cplane_calls;
  parts.internal_token = std::string(kInternalToken);
  parts.object_domains = DomainHandle(options.object_domains);
  auto state = assemble_app_state(std::move(parts));
  if (!state) return std::unexpected(state.error());
  s->state_ = std::move(*state);
  s->state_->proxy_state = options.proxy;
  if (options.memory) s->state_->memory = options.memory;
  s->entry_ = entry_points(s->state_);

  if (options.listener) {
    s->acceptor_.emplace(s->io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    s->port_ = s->acceptor_->local_endpoint().port();
    ServerLimits limits = options.server_limits;
    // Without a memory setting of its own, the listener shares the one in the state.
    if (!limits.memory) limits.memory = s->state_->memory;
    boost::asio::co_spawn(s->io_, serve_http(*s->acceptor_, s3_router(s->state_), limits),
                          boost::asio::detached);
  }
  return s;
}

GatewayStack::~GatewayStack() {
  // The listener uses the acceptor on the loop's thread, so the close is posted there instead of
  // racing it.
  if (acceptor_) boost::asio::post(io_, [this] { acceptor_->close(); });
  // The shutdown is a coroutine that needs the loop, so it comes before work_ is released.
  if (node_) run(node_->shutdown());
  // The routes were made from state_, so they are dropped before it.
  entry_ = {};
  // While the loop still runs: a listing waiting for its page holds the state, whose pool holds it.
  if (state_ && state_->page_builders) state_->page_builders->stop();
  state_.reset();
  node_.reset();
  work_.reset();
  // Connections the listener still holds would keep the loop running.
  if (acceptor_) io_.stop();
  // The thread runs io_, so it must end before that member is destroyed.
  thread_.join();
}

Response GatewayStack::send(Request& req) {
  // Anything other than these four methods goes to the HEAD route.
  const Route* h = req.method == "PUT"      ? &entry_.put
                   : req.method == "POST"   ? &entry_.post
                   : req.method == "DELETE" ? &entry_.del
                   : req.method == "GET"    ? &entry_.get
                                            : &entry_.head;
  const RequestView view = view_request(req, state_->object_domains.current());
  return run((*h)(req, view));
}

Response GatewayStack::send(std::string method, std::string target, std::string body, HeaderList extra,
                            std::string project) {
  // The request keeps a bare pointer to reader, so reader has to live until send returns.
  StringBodyReader reader(std::move(body));
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = {{"host", "s3.test"}, {"x-quorv-internal", std::string(kInternalToken)}, {"x-quorv-project", project}};
  // Extra headers are appended, not merged: a name already used above then appears twice.
  req.headers.insert(req.headers.end(), extra.begin(), extra.end());
  req.body = &reader;
  return send(req);
}

// Stores an object without going through the routes, blobs first and then the index row. A small
// stripe spreads a little data over several blobs.
std::expected<S3Object, std::string> GatewayStack::seed(std::string bucket, std::string key, std::string_view data, std::size_t stripe,
                            std::string content_type, std::int64_t created_at) {
  auto stored = run(store_bytes(state_->blob_store, *state_->inflight, data, stripe));
  if (!stored) return std::unexpected("storing the data: " + stored.error().message);
  S3Object row = S3Object::written_now(std::move(bucket), std::move(key), static_cast<std::int64_t>(stored->size),
                                       stored->etag, std::move(content_type), stored->manifest);
  row.created_at = created_at;
  if (auto put = run(state_->index_store->put(row)); !put) return std::unexpected("index: " + put.error().to_string());
  // Settled only once the row is in the index; the error returns above leave the registration
  // unsettled.
  stored->registration.settle();
  return row;
}

// Joins the blobs in manifest order, taking each from the first server that has it, since replicas
// would otherwise repeat the data. A blob found on no server adds nothing, so the result comes out
// shorter.
std::string GatewayStack::data_of(const std::vector<BlobRef>& manifest) const {
  std::string out;
  for (const auto& ref : manifest) {
    for (const auto& server : blob_servers_) {
      if (auto blob = server->blob(ref.pg, ref.blob)) {
        out.append(blob->begin(), blob->end());
        break;
      }
    }
  }
  return out;
}

}  // namespace quorv::gw::testing

#include "gateway/app/startup.h"

#include "app/index_exit.h"
#include "base/async/workers.h"
#include "base/buffer.h"
#include "base/log.h"
#include "base/net/socket_addr.h"
#include "base/text_list.h"
#include "gateway/app/proxy_gate.h"
#include "gateway/cplane/placement.h"
#include "gateway/route/app_state.h"
#include "gateway/route/authenticate.h"
#include "gateway/http/server.h"
#include "gateway/index/index_group.h"
#include "gateway/index/index_store.h"
#include "gateway/ops/routes.h"
#include "index/maintenance.h"
#include "proxy/feed.h"
#include "proxy/pipeline.h"
#include "website/router.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <variant>

namespace quorv::gw {
namespace {

// The first large writes fill stripe buffers touched here, not memory the process has never
// touched: on a virtual machine that costs more than the transfer that fills it. The pool keeps
// them idle until then.
void warm_stripe_buffers() {
  constexpr int kStripes = 3;  // what one write holds, and one more
  std::vector<ByteBuffer> touched;
  for (int i = 0; i < kStripes; ++i) {
    touched.push_back(BufferPool::shared()->take(BufferPool::shared()->buffer_bytes()));
    std::memset(touched.back().data(), 0, touched.back().size());
  }
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kTarget = "quorv_s3";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

tcp::endpoint to_endpoint(const SocketAddr& addr) {
  if (addr.v6) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy(addr.ip.begin(), addr.ip.end(), bytes.begin());
    return tcp::endpoint(asio::ip::address_v6(bytes, addr.scope_id), addr.port);
  }
  asio::ip::address_v4::bytes_type bytes;
  std::copy(addr.ip.begin(), addr.ip.begin() + 4, bytes.begin());
  return tcp::endpoint(asio::ip::address_v4(bytes), addr.port);
}

std::expected<tcp::acceptor, std::string> bind_listener(asio::any_io_executor executor,
                                                         const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return acceptor;
}

// "host:port" or "[v6]:port"; names are looked up, and the first address that binds is used.
Task<std::expected<tcp::acceptor, std::string>> bind_text(std::string text) {
  auto executor = co_await asio::this_coro::executor;
  const auto parts = split_host_port(text);
  if (!parts) co_return std::unexpected(std::string("invalid socket address"));
  const std::string host(parts->host);
  const std::string port(parts->port);
  tcp::resolver resolver(executor);
  auto [ec, results] = co_await resolver.async_resolve(host, port, kTuple);
  if (ec) co_return std::unexpected(ec.message());
  std::string last = "could not resolve to any address";
  for (const auto& entry : results) {
    auto bound = bind_listener(executor, entry.endpoint());
    if (bound) co_return std::move(*bound);
    last = bound.error();
  }
  co_return std::unexpected(last);
}

// The settings, the data directory they name, and the exit that an index out of service sets off.
std::expected<Config, std::string> read_settings(const Env& env, const asio::any_io_executor& executor) {
  auto config = Config::from_env(env);
  if (!config) return std::unexpected(config.error().to_string());

  std::error_code fs_error;
  std::filesystem::create_directories(config->data_dir, fs_error);
  if (fs_error) return std::unexpected(fs_error.message());

  if (auto gate = require_single_node_index(config->index); !gate) return std::unexpected(gate.error().to_string());
  install_index_exit(config->exit_on_index_failure, executor);
  return std::move(*config);
}

Task<std::expected<std::shared_ptr<ruvel::Node>, std::string>> start_node(const IndexSettings& settings,
                                                                          const std::string& data_dir) {
  const std::uint64_t id = settings.id;
  auto listener = co_await bind_text(settings.listen);
  if (!listener) co_return std::unexpected(listener.error());

  ruvel::NodeConfig node_config{.id = id,
                                .listener = std::move(*listener),
                                .data_dir = data_dir,
                                .snapshot_logs = 1000,
                                .heartbeat_ms = 100,
                                .election_min_ms = 300,
                                .election_max_ms = 600};
  auto built = co_await ruvel::Node::build(std::move(node_config));
  if (!built) co_return std::unexpected(built.error().to_string());
  std::shared_ptr<ruvel::Node> node(std::move(*built));

  auto leader = co_await node->wait_for_leader(std::chrono::seconds(3));
  if (!leader && id == 1) {
    log::info(kTarget, "object index: no leader yet; initialising a one-voter group", {{"node_id", id}});
    std::vector<std::pair<std::uint64_t, tcp::endpoint>> voters;
    voters.emplace_back(id, node->addr());
    auto init = co_await node->initialize_voters(std::move(voters));
    if (!init) co_return std::unexpected(init.error().to_string());
    auto elected = co_await node->wait_for_leader(std::chrono::seconds(10));
    if (!elected) co_return std::unexpected(elected.error().to_string());
  }
  if (settings.peers) {
    std::string peers = *settings.peers;
    auto leader = co_await node->wait_for_leader(std::chrono::seconds(10));
    if (!leader) co_return std::unexpected(leader.error().to_string());
    auto grown = co_await grow_index_group(*node, std::move(peers), id);
    if (!grown) {
      log::warn(kTarget, "object index: growing to the replicated voter set failed (will retry on the next boot)",
                {{"error", grown.error().to_string()}});
    }
  }
  node->set_write_timeout(std::chrono::seconds(10));
  co_return node;
}

// The database node with the index tables in place.
Task<std::expected<std::shared_ptr<IndexStore>, std::string>> open_index(const Config& config) {
  auto node = co_await start_node(config.index, config.data_dir);
  if (!node) co_return std::unexpected(node.error());
  auto index = std::make_shared<IndexStore>(*node);
  auto tables = co_await ensure_index_tables(**node);
  if (!tables) co_return std::unexpected(tables.error().to_string());
  co_return index;
}

// The first placement the control plane gives, then kept fresh in the background.
Task<std::expected<PlacementHandle, std::string>> follow_placement(asio::any_io_executor executor,
                                                                   const Config& config) {
  auto client = HttpClient::create();
  if (!client) co_return std::unexpected(client.error());
  auto placement = co_await wait_for_placement(*client, config.cplane_url, config.cplane_token);
  if (!placement) co_return std::unexpected(placement.error());
  PlacementHandle handle(std::move(*placement));
  handle.spawn_refresh(executor, config.cplane_url, config.cplane_token, std::chrono::seconds(15), *client);
  co_return handle;
}

// The request handlers' shared state. `domains` is shared: loading it later updates the state's copy.
std::expected<std::shared_ptr<AppState>, std::string> build_state(const Config& config,
                                                                  std::shared_ptr<IndexStore> index,
                                                                  const PlacementHandle& placement,
                                                                  const DomainHandle& domains,
                                                                  const DescriptorPlan& descriptors) {
  AppParts parts;
  parts.cplane_calls = CplaneCalls::create(CplaneCalls::cap_for(descriptors.outbound_reserve));
  parts.index_store = std::move(index);
  parts.placement = placement;
  parts.cplane_url = config.cplane_url;
  parts.cplane_token = config.cplane_token;
  parts.static_keys = config.static_keys;
  parts.object_domains = domains;
  parts.internal_token = config.internal_token;
  parts.cors_origins = config.cors_origins;
  auto assembled = assemble_app_state(std::move(parts));
  if (!assembled) return std::unexpected(assembled.error());
  (*assembled)->memory = MemoryBudget::create(config.memory.budget_bytes, config.memory.wait);
  return std::move(*assembled);
}

// The object domains as the control plane has them now, then kept fresh in the background.
Task<std::expected<void, std::string>> follow_domains(asio::any_io_executor executor, DomainHandle& domains,
                                                      const Config& config) {
  auto startup_client = HttpClient::create();
  if (!startup_client) co_return std::unexpected(startup_client.error());
  co_await domains.load_at_startup(*startup_client, config.cplane_url, config.cplane_token);
  auto refresh_client = HttpClient::create();
  if (!refresh_client) co_return std::unexpected(refresh_client.error());
  domains.spawn_refresh(executor, std::move(*refresh_client), config.cplane_url, config.cplane_token);
  co_return std::expected<void, std::string>{};
}

// The proxy to outside providers with an empty catalog, and the feed that fills it; requests
// stay with the local handlers until the first good catalog arrives.
std::expected<std::shared_ptr<proxy::ProxyState>, std::string> start_proxy(const asio::any_io_executor& executor,
                                                                          const Config& config,
                                                                          std::shared_ptr<MemoryBudget> memory) {
  // Redirects are never followed and nothing is timed: a transfer runs as long as data flows.
  auto client = proxy::HttpClient::create();
  if (!client) return std::unexpected(client.error());
  auto empty = proxy::Catalog::from_feed(proxy::CatalogFeed{});
  if (!empty) return std::unexpected(proxy::to_string(empty.error()));
  const std::string public_host = config.domains.empty() ? config.listen.to_string() : config.domains.front();
  auto state = proxy::ProxyState::with_limits(std::move(*empty), *client, public_host, 250, 100);
  // Frames held whole count against the same budget as the gateway's own buffers.
  state->memory = std::move(memory);
  const std::chrono::milliseconds interval = config.proxy.feed_interval;
  asio::co_spawn(executor, proxy::feed::run(*client, state->catalog, config.cplane_url, config.cplane_token, interval),
                 asio::detached);
  log::info(kTarget, "object-storage proxy serving active (ADR-0075, catalog from the cplane feed)",
            {{"base", config.cplane_url}});
  return state;
}

// The S3 listener and, when configured, the website listener; returns when serving ends.
Task<std::expected<void, std::string>> serve(asio::any_io_executor executor, const Config& config,
                                             std::shared_ptr<AppState> state, const PlacementHandle& placement,
                                             ServerLimits server_limits) {
  auto acceptor = bind_listener(executor, to_endpoint(config.listen));
  if (!acceptor) co_return std::unexpected(acceptor.error());
  std::vector<std::string> access_keys;
  for (const auto& [key, value] : config.static_keys) access_keys.push_back(key);
  log::info(kTarget, "quorv-s3 object-storage gateway listening (placement from cplane)",
            {{"listen", config.listen.to_string()},
             {"pg_count", placement.current()->pg_count},
             {"access_keys", quoted_list(access_keys)}});
  server_limits.memory = state->memory;
  if (!config.website_listen) co_return co_await serve_http(*acceptor, s3_router(state), server_limits);

  auto website = WebsiteState::create(*state, config.website_domain, config.cplane_url,
                                               config.cplane_token);
  if (!website) co_return std::unexpected(website.error());
  auto website_acceptor = bind_listener(executor, to_endpoint(*config.website_listen));
  if (!website_acceptor) co_return std::unexpected(website_acceptor.error());
  log::info(kTarget, "quorv-s3 website endpoint listening (ADR-0055)",
            {{"listen", config.website_listen->to_string()}, {"domain", config.website_domain}});
  // A serve loop returns only when its listener fails for good; the first to return ends the
  // process, and the other is cancelled before its acceptor goes away.
  auto first = co_await (
      serve_http(*acceptor, s3_router(state), server_limits) ||
      serve_http(*website_acceptor,
                 website_router(std::make_shared<const WebsiteState>(std::move(*website))),
                 server_limits));
  co_return std::visit([](auto& result) { return std::move(result); }, first);
}

// Idle clients must not take the descriptors the gateway needs for its own calls: the soft limit
// goes up to the hard one, and the listeners together keep a share of it free (plan_descriptors).
void raise_descriptor_limit() {
  rlimit fds{};
  if (::getrlimit(RLIMIT_NOFILE, &fds) != 0 || fds.rlim_cur == fds.rlim_max) return;
  const rlim_t before = fds.rlim_cur;
  fds.rlim_cur = fds.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &fds) != 0) {
    log::warn(kTarget, "could not raise the descriptor limit", {{"soft", static_cast<std::uint64_t>(before)}});
    return;
  }
  log::info(kTarget, "descriptor limit raised",
            {{"from", static_cast<std::uint64_t>(before)}, {"to", static_cast<std::uint64_t>(fds.rlim_cur)}});
}

}  // namespace

Task<std::expected<void, std::string>> run_gateway(const Env& env) {
  auto executor = co_await asio::this_coro::executor;

  auto config = read_settings(env, executor);
  if (!config) co_return std::unexpected(config.error());

  auto index = co_await open_index(*config);
  if (!index) co_return std::unexpected(index.error());

  auto placement = co_await follow_placement(executor, *config);
  if (!placement) co_return std::unexpected(placement.error());

  // One share of the descriptor table for the clients of both listeners together; the rest stays
  // free for the gateway's own connections, of which the control-plane calls that requests cause
  // get a part.
  const DescriptorPlan descriptors = plan_descriptors();
  ServerLimits server_limits;
  server_limits.budget = ConnectionBudget::create(descriptors.listener_cap);

  DomainHandle domains(config->domains);
  auto state = build_state(*config, *index, *placement, domains, descriptors);
  if (!state) co_return std::unexpected(state.error());

  auto maintenance = Maintenance::create(*index, *placement, (*state)->inflight);
  maintenance->spawn(executor, config->maintenance_interval);

  auto domains_followed = co_await follow_domains(executor, domains, *config);
  if (!domains_followed) co_return std::unexpected(domains_followed.error());

  if (config->proxy.enabled) {
    auto started = start_proxy(executor, *config, (*state)->memory);
    if (!started) co_return std::unexpected(started.error());
    (*state)->proxy_state = make_proxy_gate(std::move(*started));
  }

  warm_stripe_buffers();

  auto served = co_await serve(executor, *config, *state, *placement, std::move(server_limits));
  // While the workers still run: a listing waiting for its page holds the state, whose pool holds
  // it, and its answer is posted to its worker.
  if ((*state)->page_builders) (*state)->page_builders->stop();
  co_return served;
}

int gateway_main() {
  log::init_from_env();
  raise_descriptor_limit();
  async::Workers workers(std::max(1u, std::thread::hardware_concurrency()));
  const auto main_executor = workers.executor(0);

  std::expected<void, std::string> result = std::unexpected(std::string("the runtime stopped"));
  const Env env = Env::process();
  asio::co_spawn(main_executor, run_gateway(env), [&](std::exception_ptr e, std::expected<void, std::string> r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        r = std::unexpected(std::string(ex.what()));
      }
    }
    result = std::move(r);
    workers.stop();
  });
  workers.run();
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    std::fflush(stderr);
    // Background tasks may still hold the node; do not wait for their teardown.
    std::_Exit(1);
  }
  return 0;
}

}  // namespace quorv::gw

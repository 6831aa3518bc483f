#include "ruvel/raft/raft.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ruvel::raft {

namespace asio = boost::asio;

std::uint64_t Config::lag_threshold_for(std::uint64_t snapshot_logs) {
  std::uint64_t twice = snapshot_logs > UINT64_MAX / 2 ? UINT64_MAX : snapshot_logs * 2;
  return std::max<std::uint64_t>(twice, 1000);
}

std::expected<void, ConfigError> validate(const Config& c) {
  if (c.election_min_ms >= c.election_max_ms)
    return std::unexpected(ConfigError{
        ConfigErrorKind::ElectionTimeout,
        "election timeout: min(" + std::to_string(c.election_min_ms) + ") must be < max(" +
            std::to_string(c.election_max_ms) + ")"});
  if (c.election_min_ms <= c.heartbeat_ms)
    return std::unexpected(ConfigError{
        ConfigErrorKind::ElectionTimeoutLtHeartbeat,
        "election timeout(" + std::to_string(c.election_min_ms) +
            ") must be > heartbeat interval(" + std::to_string(c.heartbeat_ms) + ")"});
  if (c.max_payload_entries == 0)
    return std::unexpected(
        ConfigError{ConfigErrorKind::MaxPayloadIs0, "max_payload_entries must be > 0"});
  if (c.snapshot_max_chunk_size == 0)
    return std::unexpected(
        ConfigError{ConfigErrorKind::ChunkSizeIs0, "snapshot_max_chunk_size must be > 0"});
  return {};
}

std::string_view to_string(ServerState s) {
  switch (s) {
    case ServerState::Learner: return "Learner";
    case ServerState::Follower: return "Follower";
    case ServerState::Candidate: return "Candidate";
    case ServerState::Leader: return "Leader";
    case ServerState::Shutdown: return "Shutdown";
  }
  return "?";
}

std::string ClientError::to_string() const {
  return "engine not built yet";
}

SharedBytes shared_bytes(ByteView bytes) {
  const auto* p = reinterpret_cast<const std::byte*>(bytes.data());
  return SharedBytes(std::vector<std::byte>(p, p + bytes.size()));
}

// Placeholder engine: answers every call with Stopped until the driver lands.
class Raft::Impl {
 public:
  NodeId id = 0;
  Config config;
  RaftMetrics metrics;
};

namespace {
ClientError stopped() { return ClientError{Fatal{Stopped{}}}; }
RaftError stopped_rpc() { return RaftError{Fatal{Stopped{}}}; }
}  // namespace

asio::awaitable<std::expected<Raft, std::string>> Raft::create(
    asio::any_io_executor, NodeId id, Config config, std::shared_ptr<RaftNetworkFactory>,
    std::shared_ptr<RaftLogStorage>, std::shared_ptr<RaftStateMachine>) {
  if (auto v = validate(config); !v) co_return std::unexpected(v.error().text);
  auto impl = std::make_shared<Impl>();
  impl->id = id;
  impl->config = std::move(config);
  impl->metrics.id = id;
  co_return Raft(std::move(impl));
}

NodeId Raft::id() const { return impl_->id; }
const Config& Raft::config() const { return impl_->config; }
RaftMetrics Raft::metrics() const { return impl_->metrics; }

asio::awaitable<ClientResult<void>> Raft::initialize(std::map<NodeId, AddressRecord>) {
  co_return std::unexpected(stopped());
}
asio::awaitable<ClientResult<ClientWriteResponse>> Raft::client_write(SharedBytes) {
  co_return std::unexpected(stopped());
}
asio::awaitable<ClientResult<OptLogId>> Raft::ensure_linearizable() {
  co_return std::unexpected(stopped());
}
asio::awaitable<ClientResult<ClientWriteResponse>> Raft::add_learner(NodeId, AddressRecord, bool) {
  co_return std::unexpected(stopped());
}
asio::awaitable<ClientResult<ClientWriteResponse>> Raft::change_membership(std::set<NodeId>) {
  co_return std::unexpected(stopped());
}
asio::awaitable<bool> Raft::wait_metrics(std::function<bool(const RaftMetrics&)> pred,
                                         std::chrono::milliseconds) {
  co_return pred(metrics());
}
asio::awaitable<RpcResult<VoteResponse>> Raft::vote(VoteRequest) {
  co_return std::unexpected(stopped_rpc());
}
asio::awaitable<RpcResult<AppendEntriesResponse>> Raft::append_entries(AppendEntriesRequest) {
  co_return std::unexpected(stopped_rpc());
}
asio::awaitable<RpcResult<InstallSnapshotResponse>> Raft::install_snapshot(
    InstallSnapshotRequest) {
  co_return std::unexpected(stopped_rpc());
}
asio::awaitable<void> Raft::shutdown() { co_return; }

}  // namespace ruvel::raft

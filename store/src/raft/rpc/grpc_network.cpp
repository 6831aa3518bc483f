#include "ruvel/raft/grpc_network.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include "base/async/mutex.h"
#include "base/async/oneshot.h"
#include "ruvel/raft/messages.h"
#include "ruvel/raft/rpc_envelope.h"
#include "raft/rpc/grpc_runtime.h"
#include "raft/rpc/tls_pipe.h"

namespace ruvel::raft {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

ErrorRecord record(std::string type, std::string message) {
  ErrorRecord r;
  r.type_name = std::move(type);
  r.message = std::move(message);
  return r;
}

RpcError unreachable(std::string message) {
  return RpcUnreachable{record("Unreachable", std::move(message))};
}
RpcError network_failure(std::string message) {
  return RpcNetworkFailure{record("NetworkError", std::move(message))};
}

// The connection of one peer client. Shared with its calls, which may outlive the client when
// the engine stops waiting for them.
struct Peer {
  asio::any_io_executor executor;
  NodeId target = 0;
  std::string address;
  std::optional<RaftTls> tls;
  quorv::async::AsyncMutex connect_lock;
  std::optional<RaftTlsConnector> connector;  // guarded by connect_lock; kept once built
  std::shared_ptr<grpc::Channel> channel;     // guarded by connect_lock

  // A gRPC channel over a new connection: the socket itself, or a pipe from the TLS stream.
  asio::awaitable<std::expected<std::shared_ptr<grpc::Channel>, RpcError>> open(
      const boost::urls::url_view& uri) {
    if (connector) {
      auto stream = co_await connector->connect();
      if (!stream) co_return std::unexpected(unreachable("connect " + address + ": " + stream.error()));
      auto end = pipe_tls(std::move(*stream));
      if (!end) co_return std::unexpected(unreachable("connect " + address + ": " + end.error()));
      co_return grpc::CreateInsecureChannelFromFd(address, end->grpc_fd);
    }
    asio::ip::tcp::resolver resolver(executor);
    const std::string host(uri.host_address());
    const std::string port(uri.port());
    auto [rec, endpoints] =
        co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return std::unexpected(unreachable("resolve " + address + ": " + rec.message()));
    asio::ip::tcp::socket socket(executor);
    auto [cec, ep] =
        co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return std::unexpected(unreachable("connect " + address + ": " + cec.message()));
    boost::system::error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    socket.non_blocking(true, ec);
    if (ec) co_return std::unexpected(unreachable("connect " + address + ": " + ec.message()));
    co_return grpc::CreateInsecureChannelFromFd(address, socket.release());
  }

  // The current channel, or a new one over a new connection.
  asio::awaitable<std::expected<std::shared_ptr<grpc::Channel>, RpcError>> connect() {
    const std::string uri = "http://" + address;
    auto parsed = boost::urls::parse_uri(uri);
    if (!parsed) co_return std::unexpected(unreachable("invalid uri " + uri + ": " +
                                                       parsed.error().message()));
    auto guard = co_await connect_lock.async_lock(asio::use_awaitable);
    // A channel over one descriptor reports no connectivity state of its own: it is kept until a
    // call finds its connection gone.
    if (channel) co_return channel;
    if (tls && !connector) {
      // Built once per peer client; a failure is not kept, so the next call tries again.
      auto settings = tls->client_connector_config(target);
      if (!settings) co_return std::unexpected(unreachable(settings.error()));
      connector = RaftTlsConnector{address, std::move(settings->server_name),
                                   std::move(settings->config)};
    }
    auto opened = co_await open(*parsed);
    if (!opened) co_return std::unexpected(opened.error());
    channel = std::move(*opened);
    co_return channel;
  }

  asio::awaitable<void> forget(std::shared_ptr<grpc::Channel> broken) {
    auto guard = co_await connect_lock.async_lock(asio::use_awaitable);
    if (channel == broken) channel.reset();
  }

  // One unary call: the reply's `data`, or the error class for the engine.
  // A call still running at `bound` (when not zero) is cancelled here: the engine has given up on
  // it, and a peer that stalls without closing would otherwise hold it and its buffers.
  asio::awaitable<std::expected<Bytes, RpcError>> call(std::string_view path, Bytes request,
                                                       CallBound bound) {
    auto ch = co_await connect();
    if (!ch) co_return std::unexpected(ch.error());

    struct InFlight {
      grpc::ClientContext context;
      grpc::ByteBuffer request;
      grpc::ByteBuffer reply;
    };
    auto flight = std::make_shared<InFlight>();
    const std::string envelope = encode_envelope(request);
    const grpc::Slice slice(envelope.data(), envelope.size());
    flight->request = grpc::ByteBuffer(&slice, 1);

    auto [tx, rx] = quorv::async::make_oneshot<grpc::Status>();
    grpc::GenericStub stub(*ch);
    stub.UnaryCall(&flight->context, std::string(path), grpc::StubOptions(), &flight->request,
                   &flight->reply,
                   [flight, tx = std::make_shared<decltype(tx)>(std::move(tx))](
                       grpc::Status status) mutable { tx->send(std::move(status)); });
    std::optional<grpc::Status> status;
    if (bound.count() > 0) {
      asio::steady_timer timer(executor, bound);
      auto first = co_await (rx.async_receive(asio::use_awaitable) ||
                             timer.async_wait(asio::use_awaitable));
      if (first.index() == 1) {
        flight->context.TryCancel();
        co_return std::unexpected(unreachable("call abandoned at its bound"));
      }
      if (auto& got = std::get<0>(first)) status = std::move(*got);
    } else if (auto got = co_await rx.async_receive(asio::use_awaitable)) {
      status = std::move(*got);
    }
    if (!status) co_return std::unexpected(unreachable("call abandoned"));
    if (!status->ok()) {
      if (status->error_code() == grpc::StatusCode::UNAVAILABLE) co_await forget(*ch);
      co_return std::unexpected(unreachable(
          "status: " + std::to_string(static_cast<int>(status->error_code())) +
          ", message: \"" + status->error_message() + "\""));
    }
    auto data = decode_envelope(flatten(flight->reply));
    if (!data) co_return std::unexpected(network_failure("RaftReply: " + data.error()));
    co_return std::move(*data);
  }
};

template <class Response>
void run_call(const std::shared_ptr<Peer>& peer, std::string_view path, Bytes request,
              CallBound bound, Decoded<RpcResult<Response>> (*decode)(ByteView),
              RpcCallback<Response> done) {
  asio::co_spawn(
      peer->executor,
      [peer, path, request = std::move(request), bound, decode,
       done = std::move(done)]() mutable -> asio::awaitable<void> {
        auto data = co_await peer->call(path, std::move(request), bound);
        if (!data) {
          done(std::unexpected(data.error()));
          co_return;
        }
        auto result = decode(*data);
        if (!result) {
          done(std::unexpected(network_failure(wire_error_text(result.error()))));
          co_return;
        }
        if (!*result) {
          done(std::unexpected(RpcRemoteError{peer->target, std::move(result->error())}));
          co_return;
        }
        done(std::move(**result));
      },
      asio::detached);
}

class GrpcNetwork final : public RaftNetwork {
 public:
  explicit GrpcNetwork(std::shared_ptr<Peer> peer) : peer_(std::move(peer)) {}

  void vote(VoteRequest request, RpcCallback<VoteResponse> done) override {
    vote(std::move(request), CallBound(0), std::move(done));
  }
  void append_entries(AppendEntriesRequest request,
                      RpcCallback<AppendEntriesResponse> done) override {
    append_entries(std::move(request), CallBound(0), std::move(done));
  }
  void install_snapshot(InstallSnapshotRequest request,
                        RpcCallback<InstallSnapshotResponse> done) override {
    install_snapshot(std::move(request), CallBound(0), std::move(done));
  }

  void vote(VoteRequest request, CallBound bound, RpcCallback<VoteResponse> done) override {
    run_call(peer_, kVotePath, encode_vote_request(request), bound, &decode_vote_result,
             std::move(done));
  }
  void append_entries(AppendEntriesRequest request, CallBound bound,
                      RpcCallback<AppendEntriesResponse> done) override {
    run_call(peer_, kAppendEntriesPath, encode_append_entries_request(request), bound,
             &decode_append_entries_result, std::move(done));
  }
  void install_snapshot(InstallSnapshotRequest request, CallBound bound,
                        RpcCallback<InstallSnapshotResponse> done) override {
    run_call(peer_, kInstallSnapshotPath, encode_install_snapshot_request(request), bound,
             &decode_install_snapshot_result, std::move(done));
  }

 private:
  std::shared_ptr<Peer> peer_;
};

}  // namespace

std::unique_ptr<RaftNetwork> GrpcNetworkFactory::new_client(NodeId target,
                                                            const AddressRecord& node) {
  hold_grpc_runtime();
  auto peer = std::make_shared<Peer>();
  peer->executor = executor_;
  peer->target = target;
  peer->address = node.address;
  peer->tls = tls_;
  return std::make_unique<GrpcNetwork>(std::move(peer));
}

}  // namespace ruvel::raft

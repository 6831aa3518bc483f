#include "ruvel/raft/grpc_network.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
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

#include "base/async/oneshot.h"
#include "ruvel/raft/messages.h"
#include "ruvel/raft/rpc_envelope.h"
#include "raft/rpc/bounded_connect.h"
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
  std::mutex mu;
  std::optional<RaftTlsConnector> connector;  // guarded by mu; kept once built
  std::shared_ptr<grpc::Channel> channel;     // guarded by mu
  bool connecting = false;                    // guarded by mu

  // A gRPC channel over a new connection (the socket itself, or a pipe from the TLS stream),
  // made by `deadline`.
  asio::awaitable<std::expected<std::shared_ptr<grpc::Channel>, RpcError>> open(
      std::optional<RaftTlsConnector> tls_connector, Deadline deadline) {
    if (tls_connector) {
      auto stream = co_await tls_connector->connect(deadline);
      if (!stream) co_return std::unexpected(unreachable("connect " + address + ": " + stream.error()));
      auto end = pipe_tls(std::move(*stream));
      if (!end) co_return std::unexpected(unreachable("connect " + address + ": " + end.error()));
      co_return grpc::CreateInsecureChannelFromFd(address, end->grpc_fd);
    }
    // The descriptor (or the error) crosses back from the strand the connect ran on.
    auto connect_fd = [](std::string addr, Deadline until)
        -> asio::awaitable<std::expected<int, std::string>> {
      auto socket = co_await connect_tcp(std::move(addr), until);
      if (!socket) co_return std::unexpected(std::move(socket.error()));
      boost::system::error_code ec;
      socket->set_option(asio::ip::tcp::no_delay(true), ec);
      socket->non_blocking(true, ec);
      if (ec) co_return std::unexpected(ec.message());
      co_return socket->release();
    };
    auto fd = co_await asio::co_spawn(asio::make_strand(executor), connect_fd(address, deadline),
                                      asio::use_awaitable);
    if (!fd) co_return std::unexpected(unreachable("connect " + address + ": " + fd.error()));
    co_return grpc::CreateInsecureChannelFromFd(address, *fd);
  }

  // The current channel, or a new one over a new connection made by `deadline`. A call that
  // finds a connection attempt under way does not wait for it: it fails as unreachable, so
  // that calls do not pile up behind a peer that drops connection attempts.
  asio::awaitable<std::expected<std::shared_ptr<grpc::Channel>, RpcError>> connect(
      Deadline deadline, bool& opened) {
    const std::string uri = "http://" + address;
    auto parsed = boost::urls::parse_uri(uri);
    if (!parsed) co_return std::unexpected(unreachable("invalid uri " + uri + ": " +
                                                       parsed.error().message()));
    std::optional<RaftTlsConnector> tls_connector;
    {
      std::lock_guard lock(mu);
      // A channel over one descriptor reports no connectivity state of its own: it is kept
      // until a call finds its connection gone.
      if (channel) co_return channel;
      if (connecting)
        co_return std::unexpected(
            unreachable("connect " + address + ": a connection attempt is still under way"));
      if (tls && !connector) {
        // Built once per peer client; a failure is not kept, so the next call tries again.
        auto settings = tls->client_connector_config(target);
        if (!settings) co_return std::unexpected(unreachable(settings.error()));
        connector = RaftTlsConnector{address, std::move(settings->server_name),
                                     std::move(settings->config)};
      }
      tls_connector = connector;
      connecting = true;
    }
    auto fresh = co_await open(std::move(tls_connector), deadline);
    std::lock_guard lock(mu);
    connecting = false;
    if (!fresh) co_return std::unexpected(fresh.error());
    channel = std::move(*fresh);
    opened = true;
    co_return channel;
  }

  void forget(const std::shared_ptr<grpc::Channel>& broken) {
    std::lock_guard lock(mu);
    if (channel == broken) channel.reset();
  }

  // One unary call: the reply's `data`, or the error class for the engine. The bound covers
  // the connect as well; a call still running at the bound (when not zero) is cancelled here:
  // the engine has given up on it, and a peer that stalls without closing would otherwise hold
  // it and its buffers.
  asio::awaitable<std::expected<Bytes, RpcError>> call(std::string_view path, Bytes request,
                                                       CallBound bound) {
    Deadline deadline;
    if (bound.count() > 0) deadline = std::chrono::steady_clock::now() + bound;
    const std::string envelope = encode_envelope(request);
    for (bool retried = false;; retried = true) {
      bool opened = false;
      auto ch = co_await connect(deadline, opened);
      if (!ch) co_return std::unexpected(ch.error());
      auto status = co_await exchange(*ch, path, envelope, deadline);
      if (status) co_return std::move(*status);
      if (!status.error().is_transport) co_return std::unexpected(std::move(status.error().error));
      forget(*ch);
      // A kept connection may have closed while idle (the peer restarted, say): one new
      // connection is tried before the peer counts as unreachable. Raft requests bear resending.
      if (opened || retried) co_return std::unexpected(std::move(status.error().error));
    }
  }

  struct Failed {
    RpcError error;
    bool is_transport = false;  // the connection is gone
  };

  // The call over `ch`, waited for until `deadline`.
  asio::awaitable<std::expected<Bytes, Failed>> exchange(std::shared_ptr<grpc::Channel> ch,
                                                         std::string_view path,
                                                         const std::string& envelope,
                                                         Deadline deadline) {
    struct InFlight {
      grpc::ClientContext context;
      grpc::ByteBuffer request;
      grpc::ByteBuffer reply;
    };
    auto flight = std::make_shared<InFlight>();
    const grpc::Slice slice(envelope.data(), envelope.size());
    flight->request = grpc::ByteBuffer(&slice, 1);

    auto [tx, rx] = quorv::async::make_oneshot<grpc::Status>();
    grpc::GenericStub stub(std::move(ch));
    stub.UnaryCall(&flight->context, std::string(path), grpc::StubOptions(), &flight->request,
                   &flight->reply,
                   [flight, tx = std::make_shared<decltype(tx)>(std::move(tx))](
                       grpc::Status status) mutable { tx->send(std::move(status)); });
    std::optional<grpc::Status> status;
    if (deadline) {
      asio::steady_timer timer(executor, *deadline);
      auto first = co_await (rx.async_receive(asio::use_awaitable) ||
                             timer.async_wait(asio::use_awaitable));
      if (first.index() == 1) {
        flight->context.TryCancel();
        co_return std::unexpected(Failed{unreachable("call abandoned at its bound")});
      }
      if (auto& got = std::get<0>(first)) status = std::move(*got);
    } else if (auto got = co_await rx.async_receive(asio::use_awaitable)) {
      status = std::move(*got);
    }
    if (!status) co_return std::unexpected(Failed{unreachable("call abandoned")});
    if (!status->ok()) {
      co_return std::unexpected(Failed{
          unreachable("status: " + std::to_string(static_cast<int>(status->error_code())) +
                      ", message: \"" + status->error_message() + "\""),
          status->error_code() == grpc::StatusCode::UNAVAILABLE});
    }
    auto data = decode_envelope(flatten(flight->reply));
    if (!data) co_return std::unexpected(Failed{network_failure("RaftReply: " + data.error())});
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

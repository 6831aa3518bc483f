#include "ruvel/raft/grpc_service.h"

#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <grpcpp/support/byte_buffer.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "ruvel/raft/messages.h"
#include "ruvel/raft/rpc_envelope.h"
#include "base/log.h"
#include "raft/rpc/grpc_runtime.h"
#include "raft/rpc/peer_authz.h"
#include "raft/rpc/tls_pipe.h"
#include "tlslog/tlslog.h"

namespace ruvel::raft {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kDrainTime = std::chrono::milliseconds(500);

enum class Method { Vote, AppendEntries, InstallSnapshot, Unknown };

Method method_of(const std::string& path) {
  if (path == kVotePath) return Method::Vote;
  if (path == kAppendEntriesPath) return Method::AppendEntries;
  if (path == kInstallSnapshotPath) return Method::InstallSnapshot;
  return Method::Unknown;
}

std::string too_large_text(std::size_t found) {
  return "Error, decoded message length too large: found " + std::to_string(found) +
         " bytes, the limit is: " + std::to_string(kMaxRpcMessageBytes) + " bytes";
}

// The node id a mesh peer may speak for is checked once its request is read; none to check
// without the mesh.
struct Claim {
  const PeerAuthz* authz = nullptr;
  std::shared_ptr<const RaftConnectInfo> peer;

  std::optional<std::string> refusal(NodeId claimed) const {
    if (!authz) return std::nullopt;
    if (!peer) return authz->refusal(nullptr);
    return authz->claim_refusal(*peer, claimed);
  }
};

// Decodes, calls the engine, encodes: the reply envelope, or the status to answer instead.
template <class Request, class Result>
asio::awaitable<std::expected<std::string, grpc::Status>> dispatch(
    const Bytes& data, Decoded<Request> (*decode)(ByteView),
    asio::awaitable<Result> (Raft::*call)(Request), Bytes (*encode)(const Result&), Raft raft,
    const Claim& claim) {
  auto request = decode(data);
  if (!request)
    co_return std::unexpected(
        grpc::Status(grpc::StatusCode::INTERNAL, "decode: " + wire_error_text(request.error())));
  // Every request speaks for the node of the vote it carries: the candidate or the leader.
  if (auto refused = claim.refusal(request->vote.leader_id.node_id))
    co_return std::unexpected(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, *refused));
  Result result = co_await (raft.*call)(std::move(*request));
  co_return encode_envelope(encode(result));
}

// One call: reads the one request message, runs it on the engine's executor, writes the reply.
class Call final : public grpc::ServerGenericBidiReactor {
 public:
  // Answers `refused` without reading the request.
  Call(grpc::Status refused, asio::any_io_executor executor, Raft raft)
      : method_(Method::Unknown), executor_(std::move(executor)), raft_(std::move(raft)) {
    Finish(std::move(refused));
  }

  Call(Method method, asio::any_io_executor executor, Raft raft, Claim claim)
      : method_(method),
        executor_(std::move(executor)),
        raft_(std::move(raft)),
        claim_(std::move(claim)) {
    if (method_ == Method::Unknown) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "missing request message"));
      return;
    }
    if (request_.Length() > kMaxRpcMessageBytes) {
      Finish(grpc::Status(grpc::StatusCode::OUT_OF_RANGE, too_large_text(request_.Length())));
      return;
    }
    const Bytes message = flatten(request_);
    request_.Clear();
    auto data = decode_envelope(message);
    if (!data) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL,
                          "failed to decode RaftRequest: " + data.error()));
      return;
    }
    asio::co_spawn(executor_, run(std::move(*data)), asio::detached);
  }

  void OnDone() override { delete this; }

 private:
  asio::awaitable<void> run(Bytes data) {
    std::expected<std::string, grpc::Status> out;
    switch (method_) {
      case Method::Vote:
        out = co_await dispatch(data, &decode_vote_request, &Raft::vote, &encode_vote_result,
                                raft_, claim_);
        break;
      case Method::AppendEntries:
        out = co_await dispatch(data, &decode_append_entries_request, &Raft::append_entries,
                                &encode_append_entries_result, raft_, claim_);
        break;
      case Method::InstallSnapshot:
        out = co_await dispatch(data, &decode_install_snapshot_request, &Raft::install_snapshot,
                                &encode_install_snapshot_result, raft_, claim_);
        break;
      case Method::Unknown:
        break;
    }
    if (!out) {
      Finish(out.error());
      co_return;
    }
    const grpc::Slice slice(out->data(), out->size());
    reply_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }

  Method method_;
  asio::any_io_executor executor_;
  Raft raft_;
  Claim claim_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
};

struct MeshAuthz {
  PeerAuthz authz;
  std::shared_ptr<MeshConnections> connections;
};

class Service final : public grpc::CallbackGenericService {
 public:
  Service(asio::any_io_executor executor, Raft raft, std::optional<MeshAuthz> mesh)
      : executor_(std::move(executor)), raft_(std::move(raft)), mesh_(std::move(mesh)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    // The peer is judged before anything else of the call, the method path included.
    Claim claim;
    if (mesh_) {
      auto info = mesh_->connections->find(ctx->peer());
      if (auto refused = mesh_->authz.refusal(info.get()))
        return new Call(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, *refused), executor_,
                        raft_);
      claim = Claim{&mesh_->authz, std::move(info)};
    }
    return new Call(method_of(ctx->method()), executor_, raft_, std::move(claim));
  }

 private:
  asio::any_io_executor executor_;
  Raft raft_;
  std::optional<MeshAuthz> mesh_;
};

// The server as the accept side hands it connections: none once shutdown has begun.
class ServerGate {
 public:
  explicit ServerGate(grpc::Server* server) : server_(server) {}
  bool add(int fd) {
    std::lock_guard lock(mu_);
    if (!server_) return false;
    grpc::AddInsecureChannelFromFd(server_, fd);
    return true;
  }
  void close() {
    std::lock_guard lock(mu_);
    server_ = nullptr;
  }

 private:
  std::mutex mu_;
  grpc::Server* server_;
};

// Pipes to gRPC, which need closing when serving stops.
class Closers {
 public:
  std::uint64_t add(PipeCloser close) {
    std::lock_guard lock(mu_);
    closers_.emplace(++next_, std::move(close));
    return next_;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    closers_.erase(id);
  }
  void close_all() {
    std::map<std::uint64_t, PipeCloser> all;
    {
      std::lock_guard lock(mu_);
      all.swap(closers_);
    }
    for (auto& [id, close] : all) close();
  }

 private:
  std::mutex mu_;
  std::map<std::uint64_t, PipeCloser> closers_;
  std::uint64_t next_ = 0;
};

// Why a handshake in progress was cut short.
enum class Cut : std::uint8_t { None, TimedOut, Displaced, Stopped };

// One server handshake in progress. Everything of it runs on its strand.
struct Handshake {
  Handshake(asio::any_io_executor on, asio::ip::tcp::socket socket, asio::ssl::context& config)
      : strand(std::move(on)), stream(std::move(socket), config) {}

  // From any thread: closes the socket on the strand, which ends the handshake with an error.
  static void cut_off(const std::shared_ptr<Handshake>& h, Cut why) {
    asio::post(h->strand, [h, why] { h->cut_now(why); });
  }
  void cut_now(Cut why) {
    if (ended || cut != Cut::None) return;
    cut = why;
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
  }

  asio::any_io_executor strand;
  TlsStream stream;
  Cut cut = Cut::None;
  bool ended = false;
};

// Handshakes in progress, oldest first. Beyond the limit the oldest is cut off for the
// newcomer: connections that never speak then cannot lock the members out, whose handshakes
// take milliseconds.
class PendingHandshakes {
 public:
  std::uint64_t admit(const std::shared_ptr<Handshake>& h) {
    std::shared_ptr<Handshake> oldest;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = ++next_;
      by_age_.emplace(id, h);
      if (by_age_.size() > kLimit) {
        oldest = by_age_.begin()->second.lock();
        by_age_.erase(by_age_.begin());
      }
    }
    if (oldest) Handshake::cut_off(oldest, Cut::Displaced);
    return id;
  }
  void finish(std::uint64_t id) {
    std::lock_guard lock(mu_);
    by_age_.erase(id);
  }
  void cut_all() {
    std::map<std::uint64_t, std::weak_ptr<Handshake>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(by_age_);
    }
    for (auto& [id, weak] : all)
      if (auto h = weak.lock()) Handshake::cut_off(h, Cut::Stopped);
  }

 private:
  static constexpr std::size_t kLimit = 64;
  std::mutex mu_;
  std::map<std::uint64_t, std::weak_ptr<Handshake>> by_age_;
  std::uint64_t next_ = 0;
};

struct MeshShared {
  TlsConfig config;
  std::chrono::milliseconds handshake_timeout;
  std::shared_ptr<MeshConnections> connections;
  std::shared_ptr<ServerGate> gate;
  Closers closers;
  PendingHandshakes pending;
};

void handshake_failed(const std::string& error) {
  quorv::log::warn(kGrpcTarget, "raft: mTLS handshake failed \xE2\x80\x94 closing the connection",
                   {{"error", error}});
}

// The TLS library's text, and for a refused certificate why it did not verify: expired, of
// another CA, and so on.
std::string handshake_error(const boost::system::error_code& ec, const SSL* ssl) {
  std::string text = ec.message();
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    text += "; verify result: " + std::string(X509_verify_cert_error_string(verify));
  return text;
}

// One accepted connection: the server handshake within the time limit, then the pipe to gRPC.
asio::awaitable<void> accept_tls(std::shared_ptr<MeshShared> mesh, std::shared_ptr<Handshake> hs,
                                 std::uint64_t pending_id) {
  asio::steady_timer limit(hs->strand, mesh->handshake_timeout);
  limit.async_wait([hs](boost::system::error_code ec) {
    if (!ec) hs->cut_now(Cut::TimedOut);
  });
  auto [ec] = co_await hs->stream.async_handshake(asio::ssl::stream_base::server,
                                                  asio::as_tuple(asio::use_awaitable));
  const Cut cut = hs->cut;
  hs->ended = true;
  limit.cancel();
  mesh->pending.finish(pending_id);
  if (ec || cut != Cut::None) {
    boost::system::error_code ignored;
    hs->stream.lowest_layer().close(ignored);
    switch (cut) {
      case Cut::TimedOut: handshake_failed("tls handshake timed out"); break;
      case Cut::Displaced:
        handshake_failed("tls handshake cut off for a newer connection: too many in progress");
        break;
      case Cut::Stopped: break;  // the listener is going away
      case Cut::None:
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
          handshake_failed("tls handshake eof");
        } else {
          handshake_failed(handshake_error(ec, hs->stream.native_handle()));
        }
        break;
    }
    co_return;
  }
  quorv::tlslog::log_handshake("raft-mesh", "server", hs->stream.native_handle());

  RaftConnectInfo info = connect_info_of(hs->stream.native_handle());
  auto owned = std::make_unique<TlsStream>(std::move(hs->stream));
  // The pipe may end (on another thread) before its registrations are made: whichever comes
  // second undoes or skips them.
  struct Registration {
    std::mutex mu;
    bool ended = false;
    int fd = -1;
    std::uint64_t generation = 0;
    std::uint64_t closer = 0;
  };
  auto reg = std::make_shared<Registration>();
  auto end = pipe_tls(std::move(owned), [mesh, reg] {
    std::lock_guard lock(reg->mu);
    reg->ended = true;
    if (reg->closer == 0) return;
    mesh->connections->remove(reg->fd, reg->generation);
    mesh->closers.remove(reg->closer);
  });
  if (!end) {
    handshake_failed(end.error());
    co_return;
  }
  {
    std::lock_guard lock(reg->mu);
    if (!reg->ended) {
      reg->fd = end->grpc_fd;
      reg->generation = mesh->connections->add(end->grpc_fd, std::move(info));
      reg->closer = mesh->closers.add(end->close);
    }
  }
  if (!mesh->gate->add(end->grpc_fd)) {
    ::close(end->grpc_fd);
    end->close();
  }
}

}  // namespace

asio::awaitable<void> serve_raft_rpc(asio::ip::tcp::acceptor listener, Raft raft,
                                     quorv::async::OneshotReceiver<StopServing> stop,
                                     std::optional<MeshListener> mesh_settings) {
  hold_grpc_runtime();
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<MeshShared> mesh;
  std::optional<MeshAuthz> authz;
  if (mesh_settings) {
    mesh = std::make_shared<MeshShared>();
    mesh->config = mesh_settings->config;
    mesh->handshake_timeout = mesh_settings->handshake_timeout;
    mesh->connections = std::make_shared<MeshConnections>();
    authz = MeshAuthz{peer_authz_interceptor(mesh_settings->tls), mesh->connections};
  }
  auto service = std::make_shared<Service>(executor, raft, std::move(authz));
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(service.get());
  // The size limit is ours to answer with its own status and text, so gRPC's own stands well
  // above it; it still bounds what one call can make the server hold (compressed or not).
  builder.SetMaxReceiveMessageSize(static_cast<int>(2 * kMaxRpcMessageBytes));
  std::shared_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) co_return;
  auto gate = std::make_shared<ServerGate>(server.get());
  if (mesh) mesh->gate = gate;

  for (;;) {
    auto next = co_await (listener.async_accept(asio::as_tuple(asio::use_awaitable)) ||
                          stop.async_receive(asio::use_awaitable));
    if (next.index() == 1) break;
    auto [ec, socket] = std::get<0>(std::move(next));
    if (ec) {
      if (ec == asio::error::operation_aborted || !listener.is_open()) break;
      continue;  // a failed accept costs only that connection
    }
    if (mesh) {
      auto hs = std::make_shared<Handshake>(asio::make_strand(executor), std::move(socket),
                                            *mesh->config);
      const std::uint64_t id = mesh->pending.admit(hs);
      asio::co_spawn(hs->strand, accept_tls(mesh, hs, id), asio::detached);
      continue;
    }
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    if (ignored) continue;
    gate->add(socket.release());
  }
  boost::system::error_code ignored;
  listener.close(ignored);
  gate->close();
  if (mesh) {
    mesh->pending.cut_all();
    mesh->closers.close_all();
  }

  // Shutdown waits for open calls, which finish on this executor: wait for it elsewhere.
  auto [done_tx, done_rx] = quorv::async::make_oneshot<bool>();
  std::thread([server, service, tx = std::move(done_tx)]() mutable {
    // Open calls get a moment to finish; a call stalled on a peer that stopped reading would
    // otherwise hold the shutdown for good.
    server->Shutdown(std::chrono::system_clock::now() + kDrainTime);
    server->Wait();
    server.reset();
    service.reset();
    tx.send(true);
  }).detach();
  co_await done_rx.async_receive(asio::use_awaitable);
}

}  // namespace ruvel::raft

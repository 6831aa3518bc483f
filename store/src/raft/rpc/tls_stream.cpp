// The TLS halves of the mesh transport: the client connector and the pipe to gRPC.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "raft/rpc/bounded_connect.h"
#include "raft/rpc/tls_pipe.h"
#include "ruvel/raft/raft_tls.h"
#include "tlslog/tlslog.h"

namespace ruvel::raft {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Errors come back as values beside the result, so the coroutines below test them instead of
// catching exceptions.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

using Connected = std::expected<std::unique_ptr<TlsStream>, std::string>;

// The connect on a strand of its own, where the cutoffs close what they end.
asio::awaitable<Connected> connect_on_strand(std::string address, TlsServerName name,
                                             TlsConfig context,
                                             std::chrono::milliseconds handshake_within,
                                             Deadline deadline) {
  // Everything here runs on the strand made in connect, so the cutoff's close can't run at the
  // same time as a handshake step on the same stream.
  auto ex = co_await asio::this_coro::executor;
  auto socket = co_await connect_tcp(address, deadline);
  if (!socket) co_return std::unexpected(std::move(socket.error()));

  auto stream = std::make_unique<TlsStream>(std::move(*socket), *context);
  SSL* ssl = stream->native_handle();
  // A DNS name is both sent as SNI and set as the name the certificate must carry. An IP address
  // is only set for the certificate check, since SNI has no form for addresses. Both must be in
  // place before the handshake starts.
  const bool named = name.kind == TlsServerName::Kind::Dns
                         ? SSL_set_tlsext_host_name(ssl, name.name.c_str()) == 1 &&
                               SSL_set1_host(ssl, name.name.c_str()) == 1
                         : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.name.c_str()) == 1;
  if (!named) co_return std::unexpected("server name " + name.name + " not usable");
  // A peer that stalls in its handshake would hold this peer client's connection attempts for
  // good: its socket is closed at the limit.
  Cutoff cutoff(ex, earliest(deadline, std::chrono::steady_clock::now() + handshake_within));
  // The overall deadline may have run out during the TCP connect, so this is tested before any
  // handshake work.
  if (cutoff.fired()) co_return std::unexpected(std::string("tls handshake timed out"));
  // The closure refers to the local stream, so it must be disarmed before the stream is moved out
  // to the caller.
  cutoff.arm([&stream] {
    boost::system::error_code ignored;
    stream->lowest_layer().close(ignored);
  });
  auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::client, kTuple);
  cutoff.disarm();
  // Tested ahead of hec because closing the socket makes the handshake fail too, and the caller
  // should hear of the timeout rather than of an aborted operation.
  if (cutoff.fired()) co_return std::unexpected(std::string("tls handshake timed out"));
  if (hec) co_return std::unexpected("tls handshake: " + hec.message());
  quorv::tlslog::log_handshake("raft-mesh", "client", ssl);
  co_return stream;
}

}  // namespace

asio::awaitable<Connected> RaftTlsConnector::connect(
    std::optional<std::chrono::steady_clock::time_point> deadline) const {
  // Copies: the connector may be used again, or dropped, while this runs.
  auto on_strand = connect_on_strand(addr, server_name, config, handshake_limit, deadline);
  // The strand wraps the caller's executor. Awaiting co_spawn brings the result, or an exception,
  // back to the calling coroutine.
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(on_strand),
                                    asio::use_awaitable);
}

namespace {

using Local = asio::local::stream_protocol::socket;
constexpr std::size_t kPipeBuffer = 16 * 1024;

// Shared by the two pump coroutines, which hold the owning references; the pipe goes when both
// have ended. Its members are touched on one strand only, so running needs no atomic.
struct Pipe {
  std::unique_ptr<TlsStream> tls;
  Local local;
  std::function<void()> on_end;
  int running = 2;

  void close() {
    boost::system::error_code ignored;
    tls->lowest_layer().close(ignored);
    local.close(ignored);
  }
  // Each pump calls this once as it ends. The first call closes both sockets, which makes the
  // other pump's pending read or write fail; the second brings running from 1 to 0 and runs
  // on_end.
  void stopped() {
    close();
    if (--running == 0 && on_end) std::exchange(on_end, nullptr)();
  }
};

// A chunk is written out in full before the next read, so a slow gRPC side holds back the TLS side
// instead of growing a queue.
asio::awaitable<void> tls_to_grpc(std::shared_ptr<Pipe> p) {
  std::array<char, kPipeBuffer> buf;
  for (;;) {
    auto [ec, n] = co_await p->tls->async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    auto [wec, written] = co_await asio::async_write(p->local, asio::buffer(buf.data(), n), kTuple);
    if (wec) break;
  }
  p->stopped();
}

asio::awaitable<void> grpc_to_tls(std::shared_ptr<Pipe> p) {
  std::array<char, kPipeBuffer> buf;
  for (;;) {
    auto [ec, n] = co_await p->local.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    auto [wec, written] = co_await asio::async_write(*p->tls, asio::buffer(buf.data(), n), kTuple);
    if (wec) break;
  }
  p->stopped();
}

}  // namespace

// On either error return the TLS stream is destroyed with its argument and on_end is never called.
// On success fds[0] belongs to the pipe and fds[1] to the caller.
std::expected<PipeEnd, std::string> pipe_tls(std::unique_ptr<TlsStream> tls,
                                             std::function<void()> on_end) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected(std::string("socketpair: ") + std::strerror(errno));
  // Both pumps use the same TLS object, one reading and one writing, and it doesn't allow
  // concurrent use; the strand serializes them.
  auto strand = asio::make_strand(tls->get_executor());
  boost::system::error_code ec;
  Local local(strand);
  local.assign(asio::local::stream_protocol(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected("socketpair: " + ec.message());
  }
  auto pipe = std::make_shared<Pipe>(Pipe{std::move(tls), std::move(local), std::move(on_end)});
  asio::co_spawn(strand, tls_to_grpc(pipe), asio::detached);
  asio::co_spawn(strand, grpc_to_tls(pipe), asio::detached);
  // The weak reference lets a closer outlive the pipe without keeping its sockets open; called
  // after both pumps have ended, it does nothing.
  std::weak_ptr<Pipe> weak = pipe;
  PipeCloser closer = [strand, weak]() {
    asio::post(strand, [weak] {
      if (auto p = weak.lock()) p->close();
    });
  };
  return PipeEnd{fds[1], std::move(closer)};
}

}  // namespace ruvel::raft

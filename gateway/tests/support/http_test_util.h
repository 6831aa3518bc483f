// Loopback HTTP servers and raw clients for the listener and router tests.
#pragma once

#include "gateway/http/request.h"
#include "gateway/http/server.h"
#include "testing/s3_signer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <future>
#include <thread>
#include <vector>

namespace quorv::gw::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Runs one coroutine to completion on a private io_context.
template <class T>
T run_task(Task<T> task) {
  asio::io_context ioc;
  std::promise<T> result;
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) {
      result.set_exception(e);
    } else {
      result.set_value(std::move(value));
    }
  });
  ioc.run();
  return result.get_future().get();
}

// An answer built outside any coroutine body, for GCC 12:
// reply(200, "body", "header", "value", ...).
template <class... Pairs>
Response reply(std::uint16_t status, std::string body, const Pairs&... headers) {
  static_assert(sizeof...(Pairs) % 2 == 0);
  Response res;
  res.status = status;
  res.body = std::move(body);
  const std::string_view flat[] = {std::string_view(headers)..., ""};
  for (std::size_t i = 0; i + 1 < sizeof...(Pairs); i += 2) res.headers.emplace_back(flat[i], flat[i + 1]);
  return res;
}

inline Response call(const Handler& handler, Request& req) { return run_task(handler(req)); }

// serve_http on 127.0.0.1, port chosen by the system, with several threads.
class LoopbackServer {
 public:
  explicit LoopbackServer(Handler handler, ServerLimits limits = {}, int threads = 3)
      : acceptor_(ioc_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ioc_, serve_http(acceptor_, std::move(handler), limits), asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~LoopbackServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// The head of a signed request as it goes on the wire to `target`, with `extra` headers unsigned
// after it.
inline std::string wire_head(const quorv::testing::Prepared& p, std::string_view target,
                             const HeaderList& extra = {}) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\n", p.method, target);
  for (const auto& [name, value] : p.headers) head += fmt::format("{}: {}\r\n", name, value);
  for (const auto& [name, value] : extra) head += fmt::format("{}: {}\r\n", name, value);
  return head + "\r\n";
}

// A blocking client connection with a receive time-out.
class RawClient {
 public:
  // `from`: the loopback address to connect from (127.0.0.2, ...), as another client host would.
  explicit RawClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     std::string_view from = {})
      : socket_(ioc_) {
    if (!from.empty()) {
      socket_.open(asio::ip::tcp::v4());
      socket_.bind({asio::ip::make_address(from), 0});
    }
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Sends what the connection takes now, without waiting for the peer to read; the bytes sent.
  std::size_t send_available(std::string_view bytes) {
    const ssize_t n = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  boost::system::error_code try_send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return ec;
  }

  // One response; `head_only` for answers to HEAD.
  http::response<http::string_body> read(bool head_only = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head_only);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }
  http::response<http::string_body> read(boost::system::error_code& ec, bool head_only = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head_only);
    http::read(socket_, buffer_, parser, ec);
    return parser.release();
  }

  // Bytes already received and buffered plus what arrives until the peer closes or times out.
  std::string read_rest() {
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char chunk[4096];
    boost::system::error_code ec;
    while (true) {
      const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      out.append(chunk, n);
    }
    return out;
  }

  // True when the server closed the connection (read gives end of file).
  bool closed_by_peer() {
    char c;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  // The same, waiting at most `limit` for the close (the receive time-out does not bound
  // closed_by_peer: the blocking read waits out a time-out and retries).
  bool closed_by_peer_within(std::chrono::milliseconds limit) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    const auto n = ::recv(socket_.native_handle(), &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace quorv::gw::testing

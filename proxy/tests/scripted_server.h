// A loopback server that records each request as it arrived on the wire and answers with raw
// bytes chosen by the test, over TCP or TLS. One connection per request; a thread per connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorv::proxy::test {

struct Received {
  std::string head;  // request line and headers, up to the blank line
  std::string body;  // what arrived of the declared body
  bool complete = false;
  std::string server_name;  // TLS: the SNI the client sent
};

// Raw bytes to write; with `hold`, the connection then stays open until the server stops.
struct Answer {
  std::string bytes;
  bool hold = false;
  // Written after `bytes` only when the client has not hung up within `patience`: a client that
  // gives up on an answer before its end is seen doing so (ScriptedServer::hangups_before_rest),
  // and one that keeps waiting still gets the whole answer.
  std::string rest;
  std::chrono::milliseconds patience{60'000};
};

class ScriptedServer {
 public:
  using Reply = std::function<Answer(const Received&)>;

  explicit ScriptedServer(Reply reply, std::shared_ptr<boost::asio::ssl::context> tls = nullptr)
      : reply_(std::move(reply)), tls_(std::move(tls)) {
    using boost::asio::ip::tcp;
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~ScriptedServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accept_thread_.join();
    for (auto& t : sessions_) t.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  int connections() const { return connections_.load(); }
  // Answers with a `rest` whose client hung up before it was sent.
  int hangups_before_rest() const { return hangups_before_rest_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket s = acceptor_.accept(ec);
      {
        std::lock_guard lock(mu_);
        if (ec || stopping_) return;
        open_.push_back(s.native_handle());
      }
      ++connections_;
      sessions_.emplace_back([this, s = std::move(s)]() mutable { session(std::move(s)); });
    }
  }

  void session(boost::asio::ip::tcp::socket s) {
    // Forget the descriptor before the socket closes it, so that stopping never touches a reused one.
    struct Forget {
      ScriptedServer* server;
      int fd;
      ~Forget() {
        std::lock_guard lock(server->mu_);
        std::erase(server->open_, fd);
      }
    } forget{this, s.native_handle()};
    boost::system::error_code ec;
    if (!tls_) {
      serve(s);
      s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      return;
    }
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(s), *tls_);
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec) return;
    const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    serve(stream, sni ? sni : "");
    stream.shutdown(ec);
  }

  template <class Stream>
  void serve(Stream& stream, std::string server_name = {}) {
    boost::system::error_code ec;
    boost::asio::streambuf buf;
    const std::size_t n = boost::asio::read_until(stream, buf, "\r\n\r\n", ec);
    if (ec) return;
    Received r;
    r.server_name = std::move(server_name);
    std::string all(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
    r.head = all.substr(0, n);
    r.body = all.substr(n);
    const std::size_t declared = content_length(r.head);
    if (r.body.size() < declared) {
      std::string rest(declared - r.body.size(), '\0');
      const std::size_t got = boost::asio::read(stream, boost::asio::buffer(rest), ec);
      r.body += rest.substr(0, got);
    }
    r.complete = r.body.size() >= declared;
    const auto answer = reply_(r);
    {
      std::lock_guard lock(mu_);
      received_.push_back(r);
    }
    if (!answer.bytes.empty()) boost::asio::write(stream, boost::asio::buffer(answer.bytes), ec);
    if (!answer.rest.empty()) {
      if (ec || hung_up(stream.lowest_layer().native_handle(), answer.patience)) {
        ++hangups_before_rest_;
        return;
      }
      boost::asio::write(stream, boost::asio::buffer(answer.rest), ec);
    }
    if (answer.hold) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_; });
    }
  }

  // Whether the peer closes the connection within `patience`; what it sends meanwhile is dropped.
  static bool hung_up(int fd, std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char sink[4096];
      const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
    }
  }

  static std::size_t content_length(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(lower.substr(at + 17));
  }

  Reply reply_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
  std::vector<std::thread> sessions_;  // touched by the accept thread, then by the destructor
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> open_;
  std::vector<Received> received_;
  std::atomic<int> connections_{0};
  std::atomic<int> hangups_before_rest_{0};
};

// "HTTP/1.1 {status}\r\n{headers}\r\n{body}" with a content-length for the body.
inline Answer answer(std::string status, std::string body = {}, std::string headers = {}) {
  return {"HTTP/1.1 " + status + "\r\n" + headers + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}
inline Answer raw(std::string bytes, bool hold = false) { return {std::move(bytes), hold}; }

// An answer that breaks a client's limits on heads (64 KiB), trailers (64 KiB) or chunk extensions.
struct OversizedAnswer {
  std::string name;
  Answer answer;       // when it has a `rest`, a bounded client hangs up before that is sent
  bool in_head;        // the head itself breaks the limits; otherwise only the body's framing does
};

// Cases that hold far more than the limits allow without sending hundreds of MiB: a client that
// reads what it is sent until the answer ends never gets to the end of these.
inline std::vector<OversizedAnswer> oversized_answers(const std::string& status) {
  const std::string chunked_head = "HTTP/1.1 " + status + "\r\ncontent-type: application/xml\r\ntransfer-encoding: chunked\r\n\r\n";
  const std::string body = "5\r\n<a/>\n\r\n";
  const auto fields = [](std::size_t total) {
    std::string out;
    for (std::size_t i = 0; out.size() < total; ++i) out += "x-f" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
    return out;
  };
  const std::size_t many = 3u << 20;
  return {
      {"one trailer field over 64 KiB",
       {chunked_head + body + "0\r\nx-big: " + std::string(70 * 1024, 't') + "\r\n\r\n"}, false},
      {"trailer fields far past the limit", {chunked_head + body + "0\r\n" + fields(many), false, "\r\n"}, false},
      {"chunk extension over the limit", {chunked_head + "5;e=" + std::string(8 * 1024, 'e') + "\r\n<a/>\n\r\n0\r\n\r\n"},
       false},
      {"chunk extension far past the limit",
       {chunked_head + "5;e=" + std::string(many, 'e'), false, "\r\n<a/>\n\r\n0\r\n\r\n"}, false},
      {"one head field over 64 KiB", {"HTTP/1.1 " + status + "\r\nx-big: " + std::string(70 * 1024, 'h') + "\r\ncontent-length: 0\r\n\r\n"},
       true},
      {"head fields far past the limit", {"HTTP/1.1 " + status + "\r\n" + fields(many), false, "content-length: 0\r\n\r\n"},
       true},
  };
}
inline Answer hang() { return {{}, true}; }

}  // namespace quorv::proxy::test

/*
 * Runs a loopback HTTP server that reads one request per connection, asks a Reply callback for the
 * answer and sends those bytes as they are. The accept thread gives each socket its own session
 * thread, which performs the TLS handshake if a context was given and then runs serve(). The mutex
 * guards the stop flag, the open descriptors and the received requests. The destructor sets the
 * flag, shuts the sockets down to wake blocked threads, and then joins them. The free functions at
 * the end build answers, including ones that break size limits.
 */
#include "testing/scripted_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorv::testing {

namespace {

// Whether the peer closes the connection within `patience`; what it sends meanwhile is dropped.
bool hung_up(int fd, std::chrono::milliseconds patience) {
  // A fixed deadline, so a peer that keeps sending cannot prolong the wait.
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Also keeps a negative timeout from poll, which would wait without end.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char sink[4096];
    // Zero means an orderly close, and errors such as a reset count as hanging up too. On a TLS
    // connection this reads the raw bytes below the stream, so a closing alert is dropped as data
    // and only the TCP close counts.
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
  }
}

std::size_t content_length(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the match to the start of a line, so "x-content-length:" does not
  // match. The pattern is 17 characters long, which is the offset used below. Without the header
  // the body counts as empty.
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::stoul(lower.substr(at + 17));
}

}  // namespace

struct ScriptedServer::Impl {
  Reply reply;
  std::shared_ptr<boost::asio::ssl::context> tls;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread accept_thread;
  std::vector<std::thread> sessions;  // touched by the accept thread, then by the destructor
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<int> open;
  std::vector<Received> received;
  // Atomic because session threads and the accept thread write the counters while the owner reads
  // them without the mutex.
  std::atomic<int> connections{0};
  std::atomic<int> hangups_before_rest{0};

  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket s = acceptor.accept(ec);
      {
        // Testing the flag and recording the descriptor under one lock leaves no gap: either the
        // destructor finds the descriptor in the list, or this thread sees the flag.
        std::lock_guard lock(mu);
        if (ec || stopping) return;
        open.push_back(s.native_handle());
      }
      ++connections;
      sessions.emplace_back([this, s = std::move(s)]() mutable { session(std::move(s)); });
    }
  }

  void session(boost::asio::ip::tcp::socket s) {
    // Forget the descriptor before the socket closes it, so that stopping never touches a reused one.
    struct Forget {
      Impl* server;
      int fd;
      ~Forget() {
        std::lock_guard lock(server->mu);
        std::erase(server->open, fd);
      }
    } forget{this, s.native_handle()};
    boost::system::error_code ec;
    if (!tls) {
      serve(s);
      s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      return;
    }
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(s), *tls);
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec) return;
    // Null when the client sent no server name; it is then recorded as an empty string.
    const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    serve(stream, sni ? sni : "");
    stream.shutdown(ec);
  }

  template <class Stream>
  void serve(Stream& stream, std::string server_name = {}) {
    boost::system::error_code ec;
    boost::asio::streambuf buf;
    // Returns the length of the head including the blank line, but the buffer may already hold
    // body bytes beyond it, hence the split at n.
    const std::size_t n = boost::asio::read_until(stream, buf, "\r\n\r\n", ec);
    if (ec) return;
    Received r;
    r.server_name = std::move(server_name);
    std::string all(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
    r.head = all.substr(0, n);
    r.body = all.substr(n);
    const std::size_t declared = content_length(r.head);
    if (r.body.size() < declared) {
      // Asks for exactly the missing bytes. If the peer stops early, only what arrived is kept and
      // the request is marked incomplete.
      std::string rest(declared - r.body.size(), '\0');
      const std::size_t got = boost::asio::read(stream, boost::asio::buffer(rest), ec);
      r.body += rest.substr(0, got);
    }
    r.complete = r.body.size() >= declared;
    // Runs without the lock, so sessions may call the callback at the same time and it must allow
    // that.
    const auto answer = reply(r);
    {
      // Recorded before the answer is written, so a client that has its answer will find its
      // request in received().
      std::lock_guard lock(mu);
      received.push_back(r);
    }
    if (!answer.bytes.empty()) boost::asio::write(stream, boost::asio::buffer(answer.bytes), ec);
    if (!answer.rest.empty()) {
      // A failed first write counts as a hangup as well. The rest goes out only to a peer that
      // stayed for the whole patience.
      if (ec || hung_up(stream.lowest_layer().native_handle(), answer.patience)) {
        ++hangups_before_rest;
        return;
      }
      boost::asio::write(stream, boost::asio::buffer(answer.rest), ec);
    }
    if (answer.hold) {
      std::unique_lock lock(mu);
      // The predicate covers spurious wakeups and a stop that came before the wait began.
      cv.wait(lock, [this] { return stopping; });
    }
  }
};

ScriptedServer::ScriptedServer(Reply reply, std::shared_ptr<boost::asio::ssl::context> tls)
    : impl_(std::make_unique<Impl>()) {
  using boost::asio::ip::tcp;
  impl_->reply = std::move(reply);
  impl_->tls = std::move(tls);
  impl_->acceptor.open(tcp::v4());
  // Port 0 lets the system choose a free port. It is read back before the constructor returns, so
  // port() and url() are valid at once.
  impl_->acceptor.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // Shutting down wakes a blocked read or write but leaves the descriptor for its session to
    // close.
    for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Joined first, because only this thread adds to the session list walked next.
  impl_->accept_thread.join();
  for (auto& t : impl_->sessions) t.join();
}

std::uint16_t ScriptedServer::port() const { return impl_->port; }

std::string ScriptedServer::url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) +
         std::string(path);
}

std::vector<Received> ScriptedServer::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

int ScriptedServer::connections() const { return impl_->connections.load(); }
int ScriptedServer::hangups_before_rest() const { return impl_->hangups_before_rest.load(); }

// Extra headers must each end in a line break. "200 OK" with body "hi" gives the status line,
// "content-length: 2", a blank line and "hi".
Answer answer(std::string status, std::string body, std::string headers) {
  return {"HTTP/1.1 " + status + "\r\n" + headers + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}

Answer raw(std::string bytes, bool hold) { return {std::move(bytes), hold}; }

Answer hang() { return {{}, true}; }

// The "far past" cases hold back the end of the message as the rest, so hangups_before_rest()
// tells a client that gives up at its limit from one that keeps waiting for the end. The closing
// flag is true where the excess lies in the head.
std::vector<OversizedAnswer> oversized_answers(const std::string& status) {
  const std::string chunked_head =
      "HTTP/1.1 " + status + "\r\ncontent-type: application/xml\r\ntransfer-encoding: chunked\r\n\r\n";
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
      {"one head field over 64 KiB",
       {"HTTP/1.1 " + status + "\r\nx-big: " + std::string(70 * 1024, 'h') + "\r\ncontent-length: 0\r\n\r\n"}, true},
      {"head fields far past the limit", {"HTTP/1.1 " + status + "\r\n" + fields(many), false, "content-length: 0\r\n\r\n"},
       true},
  };
}

}  // namespace quorv::testing

#include "gateway/http/client.h"

#include "base/net/answer_parser.h"
#include "base/net/http_url.h"
#include "base/net/tls_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace quorv::gw {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Idle plain-HTTP connections for the next request to the same server. Every answer of the
// control plane would otherwise cost a connection set-up and tear-down on both ends: a PUT asks
// twice. The pool keeps bare descriptors, not sockets: a socket belongs to one event loop, which
// may end before the client does, while a descriptor joins whichever loop makes the next request.
class ConnectionPool {
 public:
  ConnectionPool() = default;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool() {
    for (const Idle& i : idle_) ::close(i.fd);
  }

  // A kept connection to `server` moved into `stream`; false when there is none.
  bool take(std::string_view server, beast::tcp_stream& stream) {
    while (true) {
      int fd = -1;
      {
        std::lock_guard lock(mu_);
        drop_stale();
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
          if (it->server != server) continue;
          fd = it->fd;
          idle_.erase(std::next(it).base());
          break;
        }
      }
      if (fd < 0) return false;
      error_code ec;
      stream.socket().assign(fd_protocol(fd), fd, ec);
      if (!ec) return true;
      ::close(fd);
    }
  }

  // Keeps the connection of `stream` for a later request; `stream` is left closed.
  void give_back(std::string server, beast::tcp_stream& stream) {
    error_code ec;
    const int fd = stream.socket().release(ec);
    if (ec) return;
    std::lock_guard lock(mu_);
    drop_stale();
    if (idle_.size() >= kMaxIdleConnections) {
      ::close(idle_.front().fd);  // the oldest goes
      idle_.erase(idle_.begin());
    }
    idle_.push_back(Idle{std::move(server), fd, Clock::now()});
  }

 private:
  struct Idle {
    std::string server;  // "host:port"
    int fd;
    Clock::time_point since;
  };

  static tcp fd_protocol(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.ss_family == AF_INET6)
      return tcp::v6();
    return tcp::v4();
  }

  // REQUIRES: mu_ held.
  void drop_stale() {
    const auto now = Clock::now();
    std::erase_if(idle_, [&](const Idle& i) {
      if (now - i.since <= kMaxIdle) return false;
      ::close(i.fd);
      return true;
    });
  }

  // Shorter than the idle time-outs servers commonly apply, so that a kept connection is rarely
  // one the server has already closed (which costs one retry on a fresh connection).
  static constexpr std::chrono::seconds kMaxIdle{4};
  static constexpr std::size_t kMaxIdleConnections = 64;
  std::mutex mu_;
  std::vector<Idle> idle_;
};

}  // namespace

struct HttpClient::Impl {
  HttpLimits limits;
  std::unique_ptr<ssl::context> tls;
  std::shared_ptr<ConnectionPool> pool = std::make_shared<ConnectionPool>();
};

namespace {

constexpr auto use = asio::as_tuple(asio::use_awaitable);
// The listener's limits on request heads and trailers, applied to the answers of the services
// the gateway calls.
constexpr AnswerLimits kAnswerLimits{};
constexpr std::size_t kBodyPiece = 16 * 1024;

std::string describe(const error_code& ec) {
  if (ec == beast::error::timeout) return "operation timed out";
  return ec.message();
}

// One exchange's outcome. `reusable`: the answer was read to its end and the server keeps the
// connection open. `nothing_back`: the request failed before any byte of an answer arrived, other
// than by running out of time (on a kept connection: the server closed it while it was idle).
struct Exchanged {
  std::expected<HttpResponse, HttpError> result;
  bool reusable = false;
  bool nothing_back = false;
};

bool closed_by_peer(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

// Sends the request and reads the answer on a connected stream.
template <class Stream>
Task<Exchanged> exchange(Stream& stream, beast::tcp_stream& lowest, const HttpUrl& target, const std::string& url,
                         const std::string& token, Clock::time_point deadline, std::size_t max_body,
                         bool keep_alive) {
  Exchanged out;
  http::request<http::empty_body> req{http::verb::get, target.request_target, 11};
  req.set(http::field::host, target.host_port);
  req.set(http::field::authorization, "Bearer " + token);
  req.set(http::field::user_agent, "quorv-s3");
  req.set(http::field::accept, "application/json");
  if (!keep_alive) req.set(http::field::connection, "close");
  lowest.expires_at(deadline);
  auto [wec, wn] = co_await http::async_write(stream, req, use);
  if (wec) {
    out.nothing_back = closed_by_peer(wec);
    out.result = std::unexpected(HttpError{fmt::format("request to {} failed: {}", url, describe(wec))});
    co_return out;
  }

  // Bounded, so that no head, chunk-size line or trailer is read past the limits.
  beast::flat_buffer buffer(answer_buffer_limit(kAnswerLimits));
  AnswerParser parser(kAnswerLimits);
  parser.body_limit(max_body);
  lowest.expires_at(deadline);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use);
  if (hec) {
    out.nothing_back = closed_by_peer(hec) && !parser.got_some() && buffer.size() == 0;
    out.result = std::unexpected(
        HttpError{fmt::format("request to {} failed: {}", url, describe(parser.answer_read_error(hec)))});
    co_return out;
  }

  HttpResponse answer;
  answer.status = parser.status();
  std::string body;
  error_code bec;
  while (!parser.is_done()) {
    const std::size_t at = body.size();
    body.resize(at + kBodyPiece);
    parser.set_output({body.data() + at, kBodyPiece});
    lowest.expires_at(deadline);
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, use);
    body.resize(at + parser.got());
    parser.set_output({});
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      bec = parser.answer_read_error(ec);
      break;
    }
  }
  if (breaks_answer_limits(bec)) {
    // An answer past the limits is no answer: the call failed, whatever the status said.
    out.result = std::unexpected(HttpError{fmt::format("request to {} failed: {}", url, describe(bec))});
    co_return out;
  }
  if (bec && bec != http::error::end_of_stream) {
    answer.body_error = fmt::format("error reading the answer body from {}: {}", url, describe(bec));
  } else {
    answer.body = std::move(body);
    // Bytes past the answer would be read as the start of the next one.
    out.reusable = keep_alive && !bec && parser.is_done() && parser.keep_alive() && buffer.size() == 0;
  }
  out.result = std::move(answer);
  co_return out;
}

}  // namespace

std::optional<std::string> encode_path_segment(std::string_view value) {
  if (value.empty() || value == "." || value == "..") return std::nullopt;
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::expected<HttpClient, std::string> HttpClient::create(HttpLimits limits, const std::string& extra_ca_file) {
  auto impl = std::make_shared<Impl>();
  impl->limits = limits;
  auto tls = tls_client_context({.ca_file = extra_ca_file});
  if (!tls) return std::unexpected(std::move(tls.error()));
  impl->tls = std::move(*tls);
  return HttpClient(std::move(impl));
}

const HttpLimits& HttpClient::limits() const { return impl_->limits; }

Task<std::expected<HttpResponse, HttpError>> HttpClient::get(std::string url, std::string token,
                                                                        std::optional<std::chrono::milliseconds> total) const {
  const auto start = Clock::now();
  const auto deadline = start + total.value_or(impl_->limits.total);
  const auto target = parse_http_url(url);
  if (!target) co_return std::unexpected(HttpError{describe_url_error(url, target.error())});
  const std::string port = std::to_string(target->port);
  const auto fail = [&url](const error_code& ec) {
    return std::unexpected(HttpError{fmt::format("request to {} failed: {}", url, describe(ec))});
  };

  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver::results_type endpoints;
  error_code ec;
  const auto ip = asio::ip::make_address(target->host, ec);
  if (!ec) {
    endpoints = tcp::resolver::results_type::create(tcp::endpoint(ip, target->port), target->host, port);
  } else {
    // Name lookups cannot be bounded by the stream; a timer cancels the resolver instead.
    auto resolver = std::make_shared<tcp::resolver>(executor);
    asio::steady_timer guard(executor);
    guard.expires_at(std::min(deadline, start + impl_->limits.connect));
    guard.async_wait([resolver](const error_code& e) {
      if (!e) resolver->cancel();
    });
    auto [rec, results] = co_await resolver->async_resolve(target->host, port, use);
    guard.cancel();
    if (rec) co_return fail(rec == asio::error::operation_aborted ? error_code(beast::error::timeout) : rec);
    endpoints = std::move(results);
  }

  if (!target->https) {
    const std::string server = target->host + ":" + port;
    // A kept connection first; when the server closed it meanwhile, once more on a fresh one.
    {
      beast::tcp_stream kept(executor);
      if (impl_->pool->take(server, kept)) {
        auto r = co_await exchange(kept, kept, *target, url, token, deadline, impl_->limits.max_body, true);
        if (r.reusable) impl_->pool->give_back(server, kept);
        if (!r.nothing_back) co_return std::move(r.result);
      }
    }
    beast::tcp_stream fresh(executor);
    fresh.expires_at(std::min(deadline, Clock::now() + impl_->limits.connect));
    auto [cec, ep] = co_await fresh.async_connect(endpoints, use);
    if (cec) co_return fail(cec);
    auto r = co_await exchange(fresh, fresh, *target, url, token, deadline, impl_->limits.max_body, true);
    if (r.reusable) {
      impl_->pool->give_back(server, fresh);
    } else {
      error_code ignored;
      fresh.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
    co_return std::move(r.result);
  }

  beast::tcp_stream tcp_stream(executor);
  tcp_stream.expires_at(std::min(deadline, Clock::now() + impl_->limits.connect));
  auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, use);
  if (cec) co_return fail(cec);

  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *impl_->tls);
  if (const error_code nec = prepare_tls_client(stream, target->host)) co_return fail(nec);
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use);
  if (hec) co_return fail(hec);
  // The answer is complete when it has been read: no TLS close exchange is awaited.
  auto r = co_await exchange(stream, beast::get_lowest_layer(stream), *target, url, token, deadline,
                             impl_->limits.max_body, false);
  co_return std::move(r.result);
}

}  // namespace quorv::gw

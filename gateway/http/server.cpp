#include "gateway/http/server.h"

#include "base/async/workers.h"
#include "base/encoding.h"
#include "base/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <charconv>

namespace quorv::gw {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "quorv_s3::http";

using Parser = http::request_parser<http::buffer_body>;

// Reads the body of the request whose head `parser` holds, straight into the caller's buffers.
class ConnectionBodyReader final : public BodyReader {
 public:
  ConnectionBodyReader(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                       bool expect_continue, const ServerLimits& limits)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        expect_continue_(expect_continue),
        limits_(limits) {}

  Task<std::expected<std::size_t, BodyError>> read(std::span<char> out) override {
    if (finished() || out.empty()) co_return 0;
    if (failed_) co_return std::unexpected(BodyError::Io);
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(limits_.io_timeout);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
      if (ec) {
        failed_ = true;
        co_return std::unexpected(BodyError::Io);
      }
    }
    // Once the parser holds no buffered bytes of a body of known length, the rest goes from the
    // socket straight into `out`: large reads, no copy through the parser's 64 KiB buffer.
    if (!direct_ && !parser_.chunked() && parser_.content_length() && buffer_.size() == 0) direct_ = true;
    if (direct_) {
      const std::uint64_t left = *parser_.content_length() - consumed_;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left));
      stream_.expires_after(limits_.io_timeout);
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(out.data(), want), kTuple);
      if (ec) {
        failed_ = true;
        co_return std::unexpected(BodyError::Io);
      }
      consumed_ += n;
      co_return n;
    }
    while (true) {
      auto& body = parser_.get().body();
      body.data = out.data();
      body.size = out.size();
      stream_.expires_after(limits_.io_timeout);
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, kTuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        co_return std::unexpected(BodyError::Io);
      }
      const std::size_t got = out.size() - parser_.get().body().size;
      consumed_ += got;
      if (got > 0 || parser_.is_done()) co_return got;
    }
  }

  std::optional<std::uint64_t> declared_length() const override {
    if (parser_.chunked()) return std::nullopt;
    if (auto n = parser_.content_length()) return *n;
    return 0;
  }

  bool finished() const override {
    return parser_.is_done() || (direct_ && consumed_ >= *parser_.content_length());
  }
  bool failed() const { return failed_; }
  // Body bytes not yet read, when the length is known.
  std::optional<std::uint64_t> remaining() const {
    auto n = declared_length();
    if (!n) return std::nullopt;
    return *n - std::min(*n, consumed_);
  }
  // True when the client still waits for our go-ahead and has sent no body byte.
  bool body_withheld() const { return expect_continue_ && !continue_sent_; }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool failed_ = false;
  bool direct_ = false;
  std::uint64_t consumed_ = 0;
  const ServerLimits& limits_;
};

Response internal_error() {
  Response res;
  res.status = 500;
  res.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  res.body = "internal error\n";
  return res;
}

bool header_safe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

template <class Message>
void fill_head(Message& msg, const Response& res, unsigned version, bool keep_alive) {
  msg.version(version);
  msg.result(res.status);
  for (const auto& [name, value] : res.headers) {
    if (name.empty() || !header_safe(name) || !header_safe(value)) {
      log::warn(kTarget, "dropping an answer header that cannot be sent", {{"header", name}});
      continue;
    }
    msg.insert(name, value);
  }
  msg.keep_alive(keep_alive);
}

// Writes the answer; false when the connection must not be used again.
Task<bool> write_response(beast::tcp_stream& stream, Response& res, bool head_request,
                          unsigned version, bool keep_alive, const ServerLimits& limits) {
  const bool bodiless_status = res.status / 100 == 1 || res.status == 204 || res.status == 304;
  if (head_request || bodiless_status) {
    http::response<http::empty_body> msg;
    fill_head(msg, res, version, keep_alive);
    msg.erase(http::field::transfer_encoding);
    if (bodiless_status) {
      msg.erase(http::field::content_length);
    } else if (!msg.has_content_length() && !res.stream) {
      msg.content_length(res.body.size());
    }
    stream.expires_after(limits.io_timeout);
    auto [ec, n] = co_await http::async_write(stream, msg, kTuple);
    co_return !ec;
  }

  if (!res.stream) {
    http::response<http::string_body> msg;
    fill_head(msg, res, version, keep_alive);
    msg.erase(http::field::content_length);
    msg.erase(http::field::transfer_encoding);
    msg.body() = std::move(res.body);
    msg.content_length(msg.body().size());
    stream.expires_after(limits.io_timeout);
    auto [ec, n] = co_await http::async_write(stream, msg, kTuple);
    co_return !ec;
  }

  http::response<http::buffer_body> msg;
  fill_head(msg, res, version, keep_alive);
  msg.erase(http::field::transfer_encoding);
  std::optional<std::uint64_t> declared;
  if (msg.has_content_length()) {
    const auto text = msg[http::field::content_length];
    std::uint64_t n = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (err == std::errc() && end == text.data() + text.size()) {
      declared = n;
    } else {
      msg.erase(http::field::content_length);
    }
  }
  if (!declared) msg.chunked(true);
  msg.body().data = nullptr;
  msg.body().more = true;
  http::response_serializer<http::buffer_body> sr{msg};
  stream.expires_after(limits.io_timeout);
  if (auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple); ec) co_return false;

  std::uint64_t sent = 0;
  while (true) {
    auto piece = co_await res.stream->next();
    if (!piece) {
      log::warn(kTarget, "response body failed mid-stream; closing the connection",
                {{"error", piece.error()}});
      co_return false;
    }
    if (piece->empty()) break;
    if (declared && sent + piece->bytes.size() > *declared) {
      log::warn(kTarget, "response body longer than its content-length; closing the connection");
      co_return false;
    }
    sent += piece->bytes.size();
    msg.body().data = const_cast<char*>(piece->bytes.data());  // only read from
    msg.body().size = piece->bytes.size();
    msg.body().more = true;
    stream.expires_after(limits.io_timeout);
    auto [ec, n] = co_await http::async_write(stream, sr, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
  }
  if (declared && sent != *declared) {
    log::warn(kTarget, "response body shorter than its content-length; closing the connection");
    co_return false;
  }
  msg.body().data = nullptr;
  msg.body().size = 0;
  msg.body().more = false;
  stream.expires_after(limits.io_timeout);
  auto [ec, n] = co_await http::async_write(stream, sr, kTuple);
  co_return !ec;
}

Task<void> write_plain(beast::tcp_stream& stream, http::status status, std::string_view text,
                       const ServerLimits& limits) {
  http::response<http::string_body> msg{status, 11};
  msg.set(http::field::content_type, "text/plain; charset=utf-8");
  msg.body() = std::string(text);
  msg.keep_alive(false);
  msg.prepare_payload();
  stream.expires_after(limits.io_timeout);
  co_await http::async_write(stream, msg, kTuple);
}

// Reads and drops what is left of a small body so the connection can carry the next request.
Task<bool> drain(ConnectionBodyReader& reader) {
  char chunk[16 * 1024];
  while (!reader.finished()) {
    auto got = co_await reader.read(chunk);
    if (!got) co_return false;
  }
  co_return true;
}

// Stops sending, then reads and drops for a moment before closing, so that a client still
// sending a body it was refused gets to read the answer rather than a reset.
Task<void> linger_close(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(2));
  char sink[16 * 1024];
  for (std::uint64_t total = 0; total < 64ull * 1024 * 1024;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    total += n;
  }
  stream.socket().close(ignored);
}

Task<void> session(beast::tcp_stream stream, Handler handler, ServerLimits limits) {
  beast::flat_buffer buffer;
  // Reads are sized by the free space of this buffer: without room, bodies arrive 1 KiB a read.
  buffer.reserve(64 * 1024);
  bool linger = false;
  while (true) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
    parser.body_limit(boost::none);  // the handlers set their own limits
    stream.expires_after(limits.idle_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        co_await write_plain(stream, http::status::request_header_fields_too_large,
                             "request head too large\n", limits);
        linger = true;
      } else if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
                 ec != asio::error::eof && ec != asio::error::connection_reset &&
                 parser.got_some()) {
        co_await write_plain(stream, http::status::bad_request, "malformed request\n", limits);
        linger = true;
      }
      break;
    }

    auto& head = parser.get();
    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    for (const auto& field : head) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    const bool head_request = head.method() == http::verb::head;
    const bool expect_continue =
        head.version() >= 11 && iequals_ascii(head[http::field::expect], "100-continue");
    ConnectionBodyReader reader(stream, buffer, parser, expect_continue, limits);
    req.body = &reader;

    Response res;
    try {
      res = co_await handler(req);
    } catch (const std::exception& e) {
      log::error(kTarget, "request handler failed", {{"error", e.what()}});
      res = internal_error();
    }

    // An unread body is dropped afterwards only when it is known to be small and the client has
    // been told to send it; otherwise the connection closes after the answer.
    bool keep_alive = head.keep_alive();
    const bool unread = !reader.finished();
    if (unread) {
      const auto left = reader.remaining();
      if (reader.body_withheld() || reader.failed() || !left || *left > limits.max_drain_bytes) {
        keep_alive = false;
      }
    }
    const bool written =
        co_await write_response(stream, res, head_request, head.version(), keep_alive, limits);
    if (!written) break;
    if (!keep_alive) {
      linger = unread && !reader.failed();
      break;
    }
    if (unread && !co_await drain(reader)) break;
  }
  if (linger) {
    co_await linger_close(stream);
  } else {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }
}

bool accept_error_is_fatal(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::invalid_argument || ec == asio::error::not_socket;
}

}  // namespace

Task<std::expected<void, std::string>> serve_http(tcp::acceptor& acceptor, Handler handler,
                                                  ServerLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    // A connection lives on one worker of the runtime (a strand elsewhere, as in tests).
    // (Chosen before the co_await: GCC 12 mishandles a conditional inside one.)
    asio::any_io_executor home;
    if (auto* workers = async::Workers::current()) {
      home = workers->next();
    } else {
      home = asio::make_strand(executor);
    }
    auto [ec, socket] = co_await acceptor.async_accept(home, kTuple);
    if (ec) {
      if (accept_error_is_fatal(ec)) co_return std::unexpected(ec.message());
      log::warn(kTarget, "accepting a connection failed; retrying", {{"error", ec.message()}});
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto socket_executor = socket.get_executor();
    asio::co_spawn(socket_executor, session(beast::tcp_stream(std::move(socket)), handler, limits),
                   [](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       log::error(kTarget, "connection task failed", {{"error", ex.what()}});
                     }
                   });
  }
}

}  // namespace quorv::gw

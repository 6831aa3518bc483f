/*
 * Runs a loopback HTTP server that swallows request bodies, records what it received and answers
 * GET with generated bytes. The listener passes each socket to a connection thread, where serve()
 * handles requests in turn until an error, a stop or the end of keep-alive. Each logged request is
 * added under the mutex before its final response is written, so a client that has the response
 * will find the request in captured().
 */
#include "testing/sink_server.h"

#include "accept_loop.h"

#include "base/crypto.h"
#include "base/encoding.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace quorv::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Built once on first use and shared by the connections. A GET body repeats it, so the byte at
// offset i is block[i % 1 MiB].
const std::string& SinkServer::get_block() {
  static const std::string block = pattern(1u << 20, 7);
  return block;
}

// Blocking sockets, one thread per connection. Stopping shuts the sockets down, which wakes
// every blocked accept and read.
struct SinkServer::Impl {
  AcceptLoop listener;  // first: its context outlives every accepted socket
  SinkServerOptions options;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  std::vector<CapturedRequest> log;
  ConnectionThreads conns;

  explicit Impl(SinkServerOptions o) : options(o) {
    // Started in the constructor body, when the members that the callback uses already exist.
    auto started = listener.start(any_loopback_port(), [this](tcp::socket s) { accepted(std::move(s)); });
    if (!started) throw std::runtime_error("sink server cannot listen: " + started.error());
  }

  ~Impl() {
    // The flag comes first so that serve() loops end after their current request; the listener
    // stops before the connections because it is what feeds them.
    stopping = true;
    listener.stop();
    conns.stop();
  }

  void accepted(tcp::socket s) {
    conns.start(std::move(s), [this](tcp::socket& socket) { serve(socket); });
  }

  void serve(tcp::socket& socket) {
    // Lives across requests, since a read may already have taken in the start of the next one.
    beast::flat_buffer buffer;
    std::vector<char> piece(256 * 1024);
    error_code ec;
    while (!stopping) {
      http::request_parser<http::buffer_body> parser;
      // Beast otherwise caps request bodies at a default size and would fail on large uploads.
      parser.body_limit(boost::none);
      http::read_header(socket, buffer, parser, ec);
      if (ec) break;
      auto& req = parser.get();
      CapturedRequest cap;
      cap.method = std::string(req.method_string());
      cap.target = std::string(req.target());
      for (const auto& f : req) cap.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

      // Decided from the declared length before any body is consumed. The unread body would be
      // mistaken for a next request, so the connection closes. A chunked request declares no
      // length and is not refused here.
      if (const auto length = parser.content_length(); length && *length > options.refuse_above) {
        {
          std::lock_guard lock(mu);
          log.push_back(std::move(cap));
        }
        http::response<http::empty_body> refused(http::status::payload_too_large, 11);
        refused.keep_alive(false);
        refused.content_length(0);
        http::write(socket, refused, ec);
        break;
      }
      // Such a client holds its body back until this answer, which comes after the size check so
      // that a refused body is not invited.
      if (const auto it = req.find(http::field::expect); it != req.end() && iequals_ascii(it->value(), "100-continue")) {
        http::response<http::empty_body> cont(http::status::continue_, 11);
        http::write(socket, cont, ec);
        if (ec) break;
      }
      std::optional<Md5> md5;
      if (options.hash_bodies) md5.emplace();
      // Counts and hashes everything but keeps only the first capture_limit bytes: with a limit of
      // 10, two pieces of 8 leave 10 captured and a size of 16.
      const auto take = [&](std::string_view got) {
        cap.body_size += got.size();
        if (md5) md5->update(got);
        if (cap.body.size() < options.capture_limit)
          cap.body.append(got.substr(0, options.capture_limit - cap.body.size()));
      };
      if (const auto length = parser.content_length(); length && !parser.chunked()) {
        // Straight from the socket in large pieces, as the client does.
        std::uint64_t remaining = *length;
        // Reading the header may have pulled in part of the body. The minimum leaves bytes of a
        // following request in the buffer.
        const auto buffered = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
        take(std::string_view(static_cast<const char*>(buffer.data().data()), buffered));
        buffer.consume(buffered);
        remaining -= buffered;
        while (!ec && remaining > 0) {
          const std::size_t n = socket.read_some(
              asio::buffer(piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(remaining, piece.size()))), ec);
          take(std::string_view(piece.data(), n));
          remaining -= n;
        }
      }
      // Handles chunked bodies, which the parser has to decode. A request with neither a length
      // nor chunks is already done after its header.
      while (!ec && !parser.content_length() && !parser.is_done()) {
        req.body().data = piece.data();
        req.body().size = piece.size();
        http::read(socket, buffer, parser, ec);
        // Means that the piece is full, not that the read failed.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) break;
        // After the read, size holds the space left over, so the difference is what arrived.
        take(std::string_view(piece.data(), piece.size() - req.body().size));
      }
      if (ec) break;
      if (md5) cap.body_md5_hex = hex_lower(md5->finish());
      const bool keep_alive = parser.keep_alive();
      const bool is_get = cap.method == "GET";
      const bool is_head = cap.method == "HEAD";
      const std::string etag = "\"" + cap.body_md5_hex + "\"";
      // Copied out with the values above because the capture is moved into the log next.
      const std::uint64_t received = cap.body_size;
      {
        std::lock_guard lock(mu);
        log.push_back(std::move(cap));
      }

      http::response<http::buffer_body> res(http::status::ok, 11);
      res.keep_alive(keep_alive);
      if (is_get || is_head) {
        // HEAD announces the same length as GET but sends no body.
        res.content_length(options.get_size);
      } else {
        res.set(http::field::etag, etag);
        res.set("x-sink-received", std::to_string(received));
        res.content_length(0);
      }
      http::response_serializer<http::buffer_body> sr(res);
      // No data with more set lets the header go out alone, with the body to follow piece by
      // piece.
      res.body().data = nullptr;
      res.body().more = is_get && options.get_size > 0;
      http::write_header(socket, sr, ec);
      if (ec) break;
      if (is_get && options.get_size > 0) {
        const std::string& block = get_block();
        std::uint64_t sent = 0;
        while (!ec && sent < options.get_size) {
          const std::size_t at = static_cast<std::size_t>(sent % block.size());
          // Stops at the end of the block or of the body, whichever is nearer: 1.5 MiB goes out as
          // 1 MiB and then 0.5 MiB.
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size() - at, options.get_size - sent));
          res.body().data = const_cast<char*>(block.data() + at);
          res.body().size = n;
          res.body().more = sent + n < options.get_size;
          http::write(socket, sr, ec);
          // The serializer has used up this piece and wants the next one.
          if (ec == http::error::need_buffer) ec = {};
          sent += n;
        }
        if (ec) break;
      }
      if (!keep_alive) break;
    }
  }
};

SinkServer::SinkServer(SinkServerOptions options) : impl_(std::make_unique<Impl>(options)) {}
SinkServer::~SinkServer() = default;

std::uint16_t SinkServer::port() const { return impl_->listener.port(); }

std::vector<CapturedRequest> SinkServer::captured() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::uint64_t SinkServer::connections() const { return impl_->listener.accepted(); }

}  // namespace quorv::testing

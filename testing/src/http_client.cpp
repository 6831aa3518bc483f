/*
 * Implements a blocking HTTP/1.1 client that keeps one connection and reuses it between requests.
 * A send connects if needed, writes the request, reads the answer and passes its body to a sink or
 * stores it in the response. Connecting, reading and writing are each driven to completion in
 * place, so the timeout applies to each operation and not to the whole exchange. A failure carries
 * a flag that helps decide whether to send again. There is no locking, so a client must not be
 * used from two threads at once.
 */
#include "testing/http_client.h"

#include "base/encoding.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <optional>
#include <vector>

namespace quorv::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Returns the first match; the view points into this response's headers and lasts no longer than
// they do.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::string HttpError::to_string() const {
  switch (kind) {
    case Kind::Connect:
      return "connect failed: " + detail;
    case Kind::Send:
      return "send failed: " + detail;
    case Kind::Receive:
      return "receive failed: " + detail;
    case Kind::Timeout:
      return "timed out: " + detail;
  }
  return detail;
}

namespace {

struct Failure {
  HttpError error;
  bool before_answer = false;  // nothing of an answer arrived: a fresh connection may succeed
};

}  // namespace

// Blocking calls are async operations run to completion on a private io_context, so that the
// stream's own timer bounds every read and write.
struct HttpClient::Impl {
  std::string address;
  std::uint16_t port;
  HttpClientOptions options;
  asio::io_context ioc;
  // While this holds a value, the next send reuses the connection.
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  std::vector<char> piece;
  std::uint64_t opened = 0;

  Impl(std::string a, std::uint16_t p, HttpClientOptions o)
      : address(std::move(a)), port(p), options(o), piece(std::max<std::size_t>(o.buffer_size, 4096)) {}

  template <class Start>
  error_code run(Start start) {
    error_code result;
    stream->expires_after(options.timeout);
    // Capturing a local by reference works because ioc.run does not return until the operation has
    // completed.
    start([&result](error_code ec, auto&&...) { result = ec; });
    // An io_context that ran out of work stays stopped; without the restart, the next run would
    // return at once.
    ioc.restart();
    ioc.run();
    return result;
  }

  HttpError error(HttpError::Kind kind, error_code ec) const {
    if (ec == beast::error::timeout) return {HttpError::Kind::Timeout, ec.message()};
    return {kind, ec.message()};
  }

  std::expected<void, HttpError> connect() {
    error_code ec;
    tcp::resolver resolver(ioc);
    const auto endpoints = resolver.resolve(address, std::to_string(port), ec);
    if (ec) return std::unexpected(error(HttpError::Kind::Connect, ec));
    stream.emplace(ioc);
    // Bytes left from an earlier connection must not be parsed as the start of an answer on this
    // one.
    buffer.clear();
    ec = run([&](auto handler) { stream->async_connect(endpoints, handler); });
    if (ec) {
      stream.reset();
      return std::unexpected(error(HttpError::Kind::Connect, ec));
    }
    stream->socket().set_option(tcp::no_delay(true), ec);
    // Counts successful connects, including one made for a retry.
    ++opened;
    return {};
  }

  void close() {
    if (!stream) return;
    error_code ec;
    stream->socket().shutdown(tcp::socket::shutdown_both, ec);
    stream->socket().close(ec);
    stream.reset();
    buffer.clear();
  }

  std::expected<HttpResponse, Failure> exchange(const HttpRequest& req, const BodySink& sink);
};

std::expected<HttpResponse, Failure> HttpClient::Impl::exchange(const HttpRequest& req, const BodySink& sink) {
  using Kind = HttpError::Kind;
  // Closes the connection on failure, because a half-finished exchange leaves it at an unknown
  // point in the byte stream.
  const auto fail = [&](Kind kind, error_code ec, bool before_answer) {
    close();
    return std::unexpected(Failure{error(kind, ec), before_answer});
  };

  http::request<http::buffer_body> head;
  head.method_string(req.method);
  head.target(req.target);
  head.version(11);
  bool has_length = false;
  bool expect_continue = false;
  for (const auto& [k, v] : req.headers) {
    // insert keeps repeated names as separate fields, where set would replace them.
    head.insert(k, v);
    if (iequals_ascii(k, "content-length")) has_length = true;
    if (iequals_ascii(k, "expect") && iequals_ascii(v, "100-continue")) expect_continue = true;
  }
  // A source of undeclared length needs chunked framing. An empty PUT or POST still sends
  // Content-Length: 0, while an empty GET sends neither header.
  if (!has_length) {
    if (req.source)
      head.chunked(true);
    else if (!req.body.empty() || req.method == "PUT" || req.method == "POST")
      head.content_length(req.body.size());
  }
  const bool is_head = req.method == "HEAD";

  // Body pieces: a contiguous body goes out with the head in one write.
  auto& body = head.body();
  if (!req.source) {
    body.data = req.body.empty() ? nullptr : const_cast<char*>(req.body.data());
    body.size = req.body.size();
    body.more = false;
  } else {
    // No data with more set tells the serializer that the body is still to come. It works on head
    // itself, so later changes through body reach it.
    body.data = nullptr;
    body.size = 0;
    body.more = true;
  }
  http::request_serializer<http::buffer_body> sr(head);

  std::optional<http::response_parser<http::buffer_body>> parser;
  const auto read_head = [&]() -> error_code {
    while (true) {
      // A parser handles one message, so an interim answer needs a new one after it.
      parser.emplace();
      parser->body_limit(boost::none);
      // A HEAD answer may state a length, but no body follows to wait for.
      if (is_head) parser->skip(true);
      const error_code ec = run([&](auto h) { http::async_read_header(*stream, buffer, *parser, h); });
      if (ec) return ec;
      // Interim answers other than the awaited 100 are skipped.
      const unsigned status = parser->get().result_int();
      if (status < 100 || status >= 200 || (expect_continue && status == 100)) return {};
    }
  };

  bool body_sent = !expect_continue && !req.source;
  error_code ec;
  if (body_sent) {
    ec = run([&](auto h) { http::async_write(*stream, sr, h); });
    if (ec) return fail(Kind::Send, ec, true);
  } else {
    ec = run([&](auto h) { http::async_write_header(*stream, sr, h); });
    if (ec) return fail(Kind::Send, ec, true);
  }

  bool have_answer = false;
  if (expect_continue) {
    if ((ec = read_head())) return fail(Kind::Receive, ec, true);
    if (parser->get().result_int() == 100) {
      parser.reset();
    } else {
      have_answer = true;  // refused before the body: the connection cannot carry another request
    }
  }

  if (!have_answer && !body_sent) {
    if (!req.source) {
      ec = run([&](auto h) { http::async_write(*stream, sr, h); });
      if (ec) return fail(Kind::Send, ec, false);
    } else {
      while (!sr.is_done()) {
        const std::size_t n = req.source(std::span<char>(piece.data(), piece.size()));
        // A source that returns 0 ends the body: more becomes false and chunked framing gets its
        // last chunk. If the caller set Content-Length, the source has to deliver exactly that
        // many bytes.
        body.data = n == 0 ? nullptr : piece.data();
        body.size = n;
        body.more = n != 0;
        ec = run([&](auto h) { http::async_write(*stream, sr, h); });
        // Here need_buffer means that the piece went out and the next one is wanted.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return fail(Kind::Send, ec, false);
      }
    }
    body_sent = true;
  }

  if (!have_answer) {
    // Answer bytes still in buffer, or an earlier 100, show that the server had begun to respond,
    // which rules out a retry.
    if ((ec = read_head())) return fail(Kind::Receive, ec, !expect_continue && buffer.size() == 0);
  }

  HttpResponse resp;
  resp.status = parser->get().result_int();
  for (const auto& f : parser->get()) resp.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  // The sink's view is valid during the call alone, as the memory behind it is reused. body_size
  // counts in both cases, while resp.body stays empty when there is a sink.
  const auto deliver = [&](const char* data, std::size_t n) {
    resp.body_size += n;
    if (sink)
      sink(std::string_view(data, n));
    else
      resp.body.append(data, n);
  };
  const unsigned status = resp.status;
  const auto length = parser->content_length();
  if (!is_head && length && !parser->chunked() && status != 204 && status != 304) {
    // A body of known length is read straight from the socket in large pieces: the parser's own
    // reads are small, and at loopback speed their count is what the client spends its time on.
    std::uint64_t remaining = *length;
    // Reading the head may have pulled in body bytes. With a length of 100000 and 1500 bytes
    // buffered, those go first and 98500 come from the socket.
    const std::size_t buffered = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
    if (buffered > 0) {
      deliver(static_cast<const char*>(buffer.data().data()), buffered);
      buffer.consume(buffered);
      remaining -= buffered;
    }
    while (remaining > 0) {
      std::size_t n = 0;
      // Capped at remaining, so the read cannot take bytes beyond this body.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, piece.size()));
      ec = run([&](auto h) {
        // run keeps just the error code, so this wrapper saves the byte count before passing both
        // on.
        stream->async_read_some(asio::buffer(piece.data(), want), [&n, h](error_code e, std::size_t k) mutable {
          n = k;
          h(e, k);
        });
      });
      if (ec) return fail(Kind::Receive, ec, false);
      deliver(piece.data(), n);
      remaining -= n;
    }
    if (!parser->keep_alive() || !body_sent) close();
    return resp;
  }
  // Handles chunked bodies and those ended by the server closing. Answers without a body are
  // already done and skip the loop.
  while (!parser->is_done()) {
    parser->get().body().data = piece.data();
    parser->get().body().size = piece.size();
    ec = run([&](auto h) { http::async_read(*stream, buffer, *parser, h); });
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return fail(Kind::Receive, ec, false);
    // The parser lowers size to the space left: a 4096-byte piece with 1000 left holds 3096 new
    // bytes.
    const std::size_t n = piece.size() - parser->get().body().size;
    if (n > 0) deliver(piece.data(), n);
  }
  if (!parser->keep_alive() || !body_sent) close();
  return resp;
}

HttpClient::HttpClient(std::string address, std::uint16_t port, HttpClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(address), port, options)) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& req, const BodySink& sink) {
  const bool reused = impl_->stream.has_value();
  if (!reused) {
    if (auto ok = impl_->connect(); !ok) return std::unexpected(ok.error());
  }
  auto got = impl_->exchange(req, sink);
  if (got) return std::move(*got);
  // A kept-alive connection the server closed meanwhile fails before any answer; a body that can
  // be sent again is, once, on a fresh connection.
  if (reused && got.error().before_answer && !req.source) {
    // The first attempt failed before anything reached the sink, so the sink cannot receive the
    // same bytes twice. Requests with a source are excluded because it may be partly consumed and
    // cannot be rewound.
    if (auto ok = impl_->connect(); !ok) return std::unexpected(ok.error());
    got = impl_->exchange(req, sink);
    if (got) return std::move(*got);
  }
  return std::unexpected(got.error().error);
}

void HttpClient::close() { impl_->close(); }

std::uint64_t HttpClient::connections_opened() const { return impl_->opened; }

}  // namespace quorv::testing

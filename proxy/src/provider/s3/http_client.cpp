/*
 * Sends one HTTP/1.1 request over a connection of its own and returns the answer's head with the
 * body still to be read. HttpClient::send checks the request before touching the network, then
 * resolves, connects, writes head and body, and reads heads until a final one arrives. The
 * connection and its parser then move into a ResponseBody, which is drained by next or send_to. A
 * body of known length leaves the parser as soon as the read buffer is empty and is counted down
 * by hand from there. One absolute deadline, taken when send starts, covers the whole exchange
 * including the body.
 */
#include "proxy/provider/http_client.h"

#include "base/encoding.h"
#include "base/net/answer_parser.h"
#include "base/net/http_url.h"
#include "base/net/splice.h"
#include "base/net/tls_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <type_traits>
#include <utility>

namespace quorv::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

struct HttpClient::Impl {
  // Made once in create and used for the https connections that send opens.
  std::unique_ptr<ssl::context> tls;
};

namespace {

// Operations awaited with this return their error code in a tuple instead of throwing, so each
// result has to be checked where it is awaited.
constexpr auto use = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPiece = 64 * 1024;
// A body of known length is read straight from the socket in pieces up to this large: a relayed
// download costs a read, a write and the wake-ups between per piece, and 64 KiB pieces held it
// to a third of what the provider sends. Its storage is reused (give_back), so this is also
// what a download holds.
constexpr std::size_t kDirectPiece = 1024 * 1024;
// The gateway listener's limits on heads (generous for metadata-heavy answers) and trailers.
constexpr AnswerLimits kLimits{};
constexpr int kMaxInterim = 16;  // 1xx answers skipped before the final one

using Deadline = std::optional<Clock::time_point>;
using Parser = AnswerParser;

std::string describe(const error_code& ec) {
  if (ec == beast::error::timeout) return "operation timed out";
  return ec.message();
}

bool is_tchar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// all_of accepts an empty string, hence the separate test. Method and header names pass through
// here, which keeps spaces, colons and line ends out of the head.
bool valid_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Field content: no control byte but tab, so nothing can end the line early.
bool valid_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up are negative and would fail the 0x20 test without
    // this cast; UTF-8 values are meant to pass.
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

// One connection of either kind, with its read buffer and the request's deadline.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Task<error_code> write_head(http::request<http::empty_body>& head) = 0;
  virtual Task<error_code> write_bytes(std::string_view bytes) = 0;
  virtual Task<error_code> read_head(Parser& parser) = 0;
  // Parses body bytes into the parser's buffer: those already received, else one read's worth.
  // A full buffer is not an error.
  virtual Task<error_code> read_body(Parser& parser) = 0;
  // Reads whatever arrives next into `out`, past the parser; only once nothing is buffered.
  virtual Task<std::pair<error_code, std::size_t>> read_some(std::span<char> out) = 0;
  // Bytes received but not yet parsed.
  virtual std::size_t buffered() const = 0;
  // The socket itself when nothing lies between it and the bytes (no TLS).
  virtual tcp::socket* plain_socket() { return nullptr; }

  // Set right after construction, before the first read or write. Empty means no time limit.
  Deadline deadline;
};

template <class Stream>
class StreamConnection final : public Connection {
 public:
  template <class... Args>
  explicit StreamConnection(Args&&... args) : stream_(std::forward<Args>(args)...) {
    // Reads are sized by the buffer's free room: an empty one reads 512 bytes at a time.
    buffer_.reserve(std::min(kPiece, buffer_.max_size()));
  }

  Stream& stream() { return stream_; }

  // The deadline is a point in time, so arming before each operation does not extend it: a request
  // given 30 seconds has 30 seconds for all its pieces together. It is set on the TCP layer, below
  // TLS if there is any.
  void arm() {
    auto& lowest = beast::get_lowest_layer(stream_);
    if (deadline)
      lowest.expires_at(*deadline);
    else
      lowest.expires_never();
  }

  Task<error_code> write_head(http::request<http::empty_body>& head) override {
    arm();
    http::request_serializer<http::empty_body> sr(head);
    auto [ec, n] = co_await http::async_write_header(stream_, sr, use);
    co_return ec;
  }

  Task<error_code> write_bytes(std::string_view bytes) override {
    arm();
    // Returns once the whole piece is written or an error stops it; the caller's storage has to
    // stay in place until then.
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), use);
    co_return ec;
  }

  Task<error_code> read_head(Parser& parser) override {
    arm();
    // Body bytes that arrive together with the head stay in buffer_, where read_body finds them
    // and buffered() counts them.
    auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, use);
    co_return parser.answer_read_error(ec);
  }

  Task<error_code> read_body(Parser& parser) override {
    arm();
    auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser, use);
    // Beast reports this when the parser's output is full. The remaining bytes wait for the next
    // call, so a chunk larger than 64 KiB comes out in several pieces.
    if (ec == http::error::need_buffer) ec = {};
    co_return parser.answer_read_error(ec);
  }

  Task<std::pair<error_code, std::size_t>> read_some(std::span<char> out) override {
    arm();
    // Goes around buffer_: bytes still waiting there would be overtaken by newer ones from the
    // socket.
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(out.data(), out.size()), use);
    co_return std::pair{ec, n};
  }

  std::size_t buffered() const override { return buffer_.size(); }

  tcp::socket* plain_socket() override {
    // A TLS connection answers null, because bytes taken from its socket would still be encrypted.
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>)
      return &stream_.socket();
    else
      return nullptr;
  }

 private:
  Stream stream_;
  // Bounded: a head, chunk-size line or trailer past the limits fails the read instead of growing it.
  beast::flat_buffer buffer_{answer_buffer_limit(kLimits)};
};

using PlainConnection = StreamConnection<beast::tcp_stream>;
using TlsConnection = StreamConnection<beast::ssl_stream<beast::tcp_stream>>;

// The answer's body; owns the connection, which closes when the body is finished or dropped.
class ResponseBody final : public ByteStream {
 public:
  ResponseBody(std::unique_ptr<Connection> conn, std::unique_ptr<Parser> parser, std::string url)
      : conn_(std::move(conn)), parser_(std::move(parser)), url_(std::move(url)) {}

  bool timed_out() const { return timed_out_; }

  // Has two ways to read: through the parser, where a chunked body stays to its end, and directly
  // into a string once direct_left_ is set. Empty reads go round again, so a returned piece always
  // holds bytes.
  Task<StreamItem> next() override {
    while (conn_ && !parser_->is_done()) {
      // Tried on each turn, as the first pieces may still have to come out of the read buffer.
      if (!direct_left_) go_direct();
      if (direct_left_) {
        // The parser is not told about bytes read directly and its is_done stays false, so this
        // count is what ends the body.
        if (*direct_left_ == 0) break;
        // With 2.5 MiB left, at most 1 MiB is asked for; with 0.5 MiB left, only that, so no read
        // goes beyond the body.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(*direct_left_, kDirectPiece));
        std::string piece = std::exchange(spare_, {});
        piece.resize(want);
        auto [ec, n] = co_await conn_->read_some({piece.data(), want});
        // The connection closed while bytes were still owed, which makes this a truncated answer,
        // not a normal end.
        if (ec == asio::error::eof) ec = http::error::partial_message;
        if (ec) co_return failed(ec);
        *direct_left_ -= n;
        // Cuts the string to what arrived but keeps its capacity, which give_back can return for
        // the next read.
        piece.resize(n);
        if (n > 0) co_return piece;
        continue;
      }
      // Allocated on first use, so a body read directly from the start never needs it.
      if (!buf_) buf_ = std::make_unique<char[]>(kPiece);
      parser_->set_output({buf_.get(), kPiece});
      const error_code ec = co_await conn_->read_body(*parser_);
      const std::size_t n = parser_->got();
      parser_->set_output({});
      if (ec) co_return failed(ec);
      if (n > 0) co_return std::string(buf_.get(), n);
    }
    // Calls after a failure also end up here, since failed() drops conn_. The error is therefore
    // told once, and a caller that reads on past it sees an ordinary end.
    conn_.reset();
    buf_.reset();
    spare_ = {};
    co_return std::nullopt;
  }

  void give_back(std::string spent) override {
    // Keeps whichever storage is larger, so a small piece from the parser does not displace a 1
    // MiB one. Once the body has ended, the storage is simply freed.
    if (conn_ && spent.capacity() > spare_.capacity()) spare_ = std::move(spent);
  }

  // Yes is no promise for the next call: send_to still moves 0 bytes while some are buffered or
  // the length is unknown.
  bool sends_to_socket() const override { return conn_ && conn_->plain_socket() && !parser_->chunked(); }

  // Once the body is read past the parser, the rest can go from socket to socket unseen.
  Task<std::expected<std::uint64_t, StreamError>> send_to(tcp::socket& to, std::uint64_t max,
                                                          std::chrono::steady_clock::duration write_timeout) override {
    // A result of 0 does not mean the end of the body. It says that nothing could be moved this
    // way, and the caller continues with next().
    if (!conn_ || parser_->is_done() || !conn_->plain_socket()) co_return 0;
    if (!direct_left_) go_direct();
    if (!direct_left_) co_return 0;
    const std::uint64_t count = std::min(max, *direct_left_);
    if (count == 0) co_return 0;
    auto moved = co_await splice_between(*conn_->plain_socket(), to, count,
                                         SpliceLimits{.read_deadline = conn_->deadline, .write_timeout = write_timeout});
    if (!moved) {
      // The splice's codes are turned into those the stream reads give: an early end becomes a
      // truncated message, and a timeout becomes Beast's, the one failed() recognises.
      const error_code ec = moved.error() == asio::error::eof ? error_code(http::error::partial_message) : moved.error();
      co_return std::unexpected(failed(ec == asio::error::timed_out ? error_code(beast::error::timeout) : ec).error());
    }
    *direct_left_ -= count;
    co_return count;
  }

 private:
  // Once the parser holds no body bytes of a body of known length, the rest bypasses it.
  void go_direct() {
    // Chunked bodies need the parser to strip their framing, and buffered bytes must come out
    // first. If 3,000 bytes of a 5,000,000 byte body came with the head, the parser delivers those
    // and direct_left_ starts at 4,997,000. A body without a length stays with the parser.
    if (!parser_->chunked() && conn_->buffered() == 0)
      if (const auto left = parser_->content_length_remaining()) direct_left_ = *left;
  }

  StreamItem failed(const error_code& ec) {
    // Closes the connection at once, as its position within the answer can no longer be relied on.
    conn_.reset();
    timed_out_ = ec == beast::error::timeout;
    return std::unexpected(StreamError{fmt::format("error reading the answer body from {}: {}", url_, describe(ec)),
                                       breaks_answer_limits(ec)});
  }

  std::unique_ptr<Connection> conn_;  // null once the body has ended or failed
  std::unique_ptr<Parser> parser_;
  std::string url_;
  std::unique_ptr<char[]> buf_;
  std::string spare_;  // a spent piece's storage, read into next
  std::optional<std::uint64_t> direct_left_;  // set once the body is read past the parser
  bool timed_out_ = false;
};

Task<std::expected<tcp::resolver::results_type, error_code>> resolve(const HttpUrl& t, Deadline deadline) {
  const auto executor = co_await asio::this_coro::executor;
  const std::string port = std::to_string(t.port);
  error_code not_ip;
  const auto ip = asio::ip::make_address(t.host, not_ip);
  // A literal address needs no lookup and becomes a list of one endpoint.
  if (!not_ip) co_return tcp::resolver::results_type::create(tcp::endpoint(ip, t.port), t.host, port);
  // The stream's deadline cannot reach a name lookup; a timer cancels it instead.
  auto resolver = std::make_shared<tcp::resolver>(executor);
  asio::steady_timer guard(executor);
  if (deadline) {
    guard.expires_at(*deadline);
    // The handler holds its own reference to the resolver, because it may run after this coroutine
    // has finished. It gets an error when guard.cancel() stops the timer, and then leaves the
    // resolver alone.
    guard.async_wait([resolver](const error_code& e) {
      if (!e) resolver->cancel();
    });
  }
  auto [ec, results] = co_await resolver->async_resolve(t.host, port, use);
  guard.cancel();
  // The guard's cancellation shows up as an aborted lookup and is reported as the timeout it
  // stands for.
  if (ec) co_return std::unexpected(ec == asio::error::operation_aborted ? error_code(beast::error::timeout) : ec);
  co_return results;
}

}  // namespace

struct ClientResponse::Parts {
  unsigned status = 0;
  HeaderPairs headers;
  std::optional<std::uint64_t> content_length;
  BoxedStream body;
  std::string url;
};

ClientResponse::ClientResponse() : parts_(std::make_unique<Parts>()) {}
ClientResponse::ClientResponse(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// The source of a move is left without parts, and the accessors below must not be called on it.
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;
ClientResponse::~ClientResponse() = default;

unsigned ClientResponse::status() const { return parts_->status; }
const HeaderPairs& ClientResponse::headers() const { return parts_->headers; }
std::optional<std::uint64_t> ClientResponse::content_length() const { return parts_->content_length; }
// Works once: a second call, or one after read_all, returns null.
BoxedStream ClientResponse::take_body() { return std::move(parts_->body); }

// Ignores case and returns the first match. The view points into this response's headers and is
// valid only as long as they are.
std::optional<std::string_view> ClientResponse::header(std::string_view name) const {
  for (const auto& [n, v] : parts_->headers)
    if (iequals_ascii(n, name)) return std::string_view(v);
  return std::nullopt;
}

Task<std::expected<std::string, ClientError>> ClientResponse::read_all(std::uint64_t cap) {
  const auto too_large = [&] {
    return std::unexpected(
        ClientError{ClientError::Kind::TooLarge, fmt::format("the answer body from {} exceeds {} bytes", parts_->url, cap)});
  };
  // Taken into a local first, so that each return below also drops the body and with it the
  // connection.
  auto body = take_body();
  // A declared length above the cap is turned down before any of the body is read.
  if (parts_->content_length && *parts_->content_length > cap) co_return too_large();
  std::string out;
  if (!body) co_return out;
  for (;;) {
    auto item = co_await body->next();
    if (!item) {
      // The cast relies on send being the one place that fills Parts::body, with a ResponseBody.
      // Putting another stream type there would break it.
      const bool timed_out = static_cast<const ResponseBody&>(*body).timed_out();
      co_return std::unexpected(
          ClientError{timed_out ? ClientError::Kind::Timeout : ClientError::Kind::Transfer, std::move(item.error().text)});
    }
    if (!*item) break;
    // Subtracting cannot wrap, because `out` never grows beyond the cap, whereas a sum could with
    // a very large cap. With a cap of 10 and 8 bytes held, a piece of 2 fits and one of 3 is
    // refused.
    if ((*item)->size() > cap - out.size()) co_return too_large();
    out += **item;
  }
  co_return out;
}

std::expected<HttpClient, std::string> HttpClient::create(const ClientOptions& options) {
  auto impl = std::make_shared<Impl>();
  auto tls = tls_client_context({.ca_pem = options.extra_ca_pem});
  if (!tls) return std::unexpected(std::move(tls.error()));
  impl->tls = std::move(*tls);
  return HttpClient(std::move(impl));
}

Task<std::expected<ClientResponse, ClientError>> HttpClient::send(ClientRequest request) const {
  const std::string url = request.url;
  using Kind = ClientError::Kind;
  const auto fail = [&url](Kind kind, std::string_view why) {
    return std::unexpected(ClientError{kind, fmt::format("request to {} failed: {}", url, why)});
  };
  const auto failed = [&fail](Kind kind, const error_code& ec) {
    // A timeout keeps its own kind at whatever stage it strikes; the kind passed in applies to the
    // other errors.
    return fail(ec == beast::error::timeout ? Kind::Timeout : kind, describe(ec));
  };
  Deadline deadline;
  // Taken before the name lookup, so time spent there is no longer available for connecting or for
  // the body.
  if (request.timeout) deadline = Clock::now() + *request.timeout;

  auto target = parse_http_url(url);
  if (!target) co_return std::unexpected(ClientError{Kind::InvalidRequest, describe_url_error(url, target.error())});
  if (!valid_token(request.method)) co_return fail(Kind::InvalidRequest, "invalid method");
  // Request bodies go out with a content-length and never chunked, so the length has to be known
  // beforehand.
  if (request.body && !request.content_length) co_return fail(Kind::InvalidRequest, "a request body needs a declared length");
  if (!request.body && request.content_length.value_or(0) > 0)
    co_return fail(Kind::InvalidRequest, fmt::format("a declared length of {} bytes comes without a body", *request.content_length));

  http::request<http::empty_body> head;
  head.version(11);
  head.method_string(request.method);
  head.target(target->request_target);
  bool has_host = false;
  for (const auto& [name, value] : request.headers) {
    if (!valid_token(name)) co_return fail(Kind::InvalidRequest, "invalid header name");
    if (!valid_value(value)) co_return fail(Kind::InvalidRequest, fmt::format("invalid value of header {}", name));
    // A second length or a transfer coding beside the one written below would leave the end of the
    // request open to two readings.
    if (iequals_ascii(name, "content-length") || iequals_ascii(name, "transfer-encoding"))
      co_return fail(Kind::InvalidRequest, fmt::format("header {} is set by the client itself", name));
    has_host = has_host || iequals_ascii(name, "host");
  }
  // A host given by the caller wins, which matters for a signed request whose signature covers it.
  if (!has_host) head.insert("host", target->host_port);
  // insert adds a line and does not replace one, so repeated names all travel.
  for (const auto& [name, value] : request.headers) head.insert(name, value);
  if (request.content_length) head.insert("content-length", std::to_string(*request.content_length));

  auto endpoints = co_await resolve(*target, deadline);
  if (!endpoints) co_return failed(Kind::Connect, endpoints.error());
  const auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream tcp_stream(executor);
  // No Connection exists yet to arm the stream, so the deadline is set on it directly for the
  // connect.
  if (deadline)
    tcp_stream.expires_at(*deadline);
  else
    tcp_stream.expires_never();
  auto [cec, ep] = co_await tcp_stream.async_connect(*endpoints, use);
  if (cec) co_return failed(Kind::Connect, cec);

  std::unique_ptr<Connection> conn;
  if (target->https) {
    auto tls = std::make_unique<TlsConnection>(std::move(tcp_stream), *impl_->tls);
    tls->deadline = deadline;
    // Has to come before the handshake, whose first message carries the server name.
    if (prepare_tls_client(tls->stream(), target->host)) co_return fail(Kind::Connect, "cannot set the TLS server name");
    // The handshake runs on the stream itself, not through a Connection method that would arm it.
    tls->arm();
    auto [hec] = co_await tls->stream().async_handshake(ssl::stream_base::client, use);
    if (hec) co_return failed(Kind::Connect, hec);
    conn = std::move(tls);
  } else {
    conn = std::make_unique<PlainConnection>(std::move(tcp_stream));
    conn->deadline = deadline;
  }

  if (auto ec = co_await conn->write_head(head)) co_return failed(Kind::Transfer, ec);
  if (request.body) {
    const std::uint64_t declared = *request.content_length;
    std::uint64_t sent = 0;
    for (;;) {
      // The body is pulled one piece at a time, and the next is asked for only after the last was
      // written, so a slow provider slows the source down.
      auto item = co_await request.body->next();
      if (!item) co_return fail(Kind::RequestBody, fmt::format("the request body failed: {}", item.error().text));
      if (!*item) break;
      std::string& piece = **item;
      // Excess bytes would be read by the provider as the start of another request.
      if (piece.size() > declared - sent)
        co_return fail(Kind::RequestBody, fmt::format("the request body is longer than its declared {} bytes", declared));
      if (auto ec = co_await conn->write_bytes(piece)) co_return failed(Kind::Transfer, ec);
      sent += piece.size();
      // Only now is the storage free for reuse: write_bytes was reading from it, and its size had
      // to be counted before the move.
      request.body->give_back(std::move(piece));
    }
    // The provider would go on waiting for the missing bytes; returning here closes the connection
    // instead.
    if (sent != declared)
      co_return fail(Kind::RequestBody, fmt::format("the request body ended after {} of its declared {} bytes", sent, declared));
    request.body.reset();
  }

  const bool head_request = request.method == "HEAD";
  // Caps on the body are the caller's, per request; the parser has none.
  auto parser = std::make_unique<Parser>(kLimits);
  for (int interim = 0;; ++interim) {
    // An answer to HEAD may declare a length but carries no body, and without this the parser
    // would wait for one. Each new parser has to be told again, before it reads.
    if (head_request) parser->skip(true);
    if (auto ec = co_await conn->read_head(*parser)) co_return failed(Kind::Transfer, ec);
    const unsigned status = parser->status();
    // 101 is treated as final although it is in the 1xx range: after it the connection no longer
    // speaks HTTP, so no further head would follow.
    if (status < 100 || status >= 200 || status == 101) break;
    // Sixteen interim answers are skipped; the seventeenth fails the request.
    if (interim == kMaxInterim) co_return fail(Kind::Transfer, "too many interim answers");
    // A parser handles a single message. Bytes of the next head that have already arrived are kept
    // in the connection's buffer, not in the parser.
    parser = std::make_unique<Parser>(kLimits);
  }

  auto parts = std::make_unique<ClientResponse::Parts>();
  parts->url = url;
  parts->status = parser->status();
  parts->headers = parser->fields();
  if (const auto length = parser->content_length()) parts->content_length = *length;
  // Connection and parser move together, since the parser knows how much of the body is still to
  // come. What the response needs from the head has been copied out above.
  parts->body = std::make_unique<ResponseBody>(std::move(conn), std::move(parser), url);
  co_return ClientResponse(std::move(parts));
}

}  // namespace quorv::proxy

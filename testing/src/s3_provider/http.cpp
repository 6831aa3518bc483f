/*
 * Runs each connection as a loop that parses a request head, wraps the request in an Exchange and
 * calls the handler, until something rules out another request. Plain and TLS streams share that
 * loop through a Wire, which hands out bytes buffered past the head before it reads the stream
 * again. An answer first settles the request body, since leftover body bytes would be parsed as
 * the next head; where it cannot, the exchange is marked broken and the connection ends. The log,
 * script and gate each guard their state with their own mutex. Stopping sets a flag before it
 * closes the gate, so woken answers see it.
 */
#include "s3_provider/http.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "testing/s3_signer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quorv::testing::provider {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Lives as long as its connection, not one request: the buffer may already hold the start of the
// next request. The stream is only referenced and must outlive this object.
template <class Stream>
class WireOf final : public Wire {
 public:
  explicit WireOf(Stream& stream) : stream_(stream) {}

  std::size_t read_some(char* into, std::size_t most, error_code& ec) override {
    // Reading the head can pull in body bytes too. They come first in the body, so the buffer must
    // be emptied before the stream is touched; one call returns from one source and may give fewer
    // than `most` bytes.
    if (buffer.size() > 0) {
      const std::size_t n = std::min(most, buffer.size());
      std::memcpy(into, buffer.data().data(), n);
      buffer.consume(n);
      return n;
    }
    return stream_.read_some(asio::buffer(into, most), ec);
  }

  void write(std::string_view bytes, error_code& ec) override { asio::write(stream_, asio::buffer(bytes), ec); }

  beast::flat_buffer buffer;  // what was read past the request head

 private:
  Stream& stream_;
};

}  // namespace

// ---- log, script, gate ------------------------------------------------------------------------

void RequestLog::add(ProviderRequest rec) {
  std::lock_guard lock(mu_);
  log_.push_back(std::move(rec));
}

std::vector<ProviderRequest> RequestLog::all() const {
  std::lock_guard lock(mu_);
  return log_;
}

void RequestLog::clear() {
  std::lock_guard lock(mu_);
  log_.clear();
}

void Script::push(ProviderAnswer answer) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(answer));
}

// Does not wait: an empty queue gives nullopt at once.
std::optional<ProviderAnswer> Script::next() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  ProviderAnswer a = std::move(queue_.front());
  queue_.pop_front();
  return a;
}

void Script::clear() {
  std::lock_guard lock(mu_);
  queue_.clear();
}

void Gate::hold() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  // The generation taken under the lock ties this wait to releases still to come. An answer that
  // arrives at generation 3 leaves when it becomes 4, and one that arrives after that waits for 5.
  const std::uint64_t gen = generation_;
  ++holding_;
  // Wakes wait_held(), which sleeps on the same condition variable and watches this count.
  cv_.notify_all();
  cv_.wait(lock, [&] { return closed_ || generation_ != gen; });
  --holding_;
}

// Uses the same generation test as hold(), but is not counted as held. Once the gate is closed it
// returns without sleeping.
void Gate::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  const std::uint64_t gen = generation_;
  cv_.wait_for(lock, d, [&] { return closed_ || generation_ != gen; });
}

std::size_t Gate::held() const {
  std::lock_guard lock(mu_);
  return holding_;
}

bool Gate::wait_held(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return holding_ >= n; });
}

void Gate::release() {
  {
    // The lock ends before the notification, so woken threads do not run straight into a mutex
    // still held here.
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

void Gate::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    ++generation_;
  }
  cv_.notify_all();
}

// ---- one exchange -----------------------------------------------------------------------------

bool Exchange::read_body(const std::function<bool(std::string_view)>& take) {
  // The body can be taken from the wire just once; later calls only report whether that went well.
  if (body_read) return !broken;
  body_read = true;
  if (!length || *length == 0) return true;
  // A client that sent "Expect: 100-continue" may hold its body back until it sees this interim
  // answer, so it must go out before the first read.
  if (expect_continue && !continue_sent_) {
    continue_sent_ = true;
    error_code ec;
    wire_.write("HTTP/1.1 100 Continue\r\n\r\n", ec);
    if (ec) return !(broken = true);
  }
  std::optional<Md5> raw_md5;
  if (hash_raw) raw_md5.emplace();
  std::vector<char> piece(256 * 1024);
  // Asks for no more than what remains of the declared length, so bytes of a following request
  // stay unread. With 300 KiB declared, the first read asks for at most 256 KiB.
  for (std::uint64_t remaining = *length; remaining > 0;) {
    error_code ec;
    const std::size_t n =
        wire_.read_some(piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(remaining, piece.size())), ec);
    if (ec) return !(broken = true);
    remaining -= n;
    const std::string_view got(piece.data(), n);
    rec.body_size += got.size();
    if (raw_md5) raw_md5->update(got);
    // Only the start of the body is kept, while `body_size` counts all of it. With a limit of 10
    // and 8 bytes kept, a 5-byte piece adds 2.
    if (rec.body.size() < record_limit_) rec.body.append(got.substr(0, record_limit_ - rec.body.size()));
    // A reader that stops early may leave body bytes on the wire, so the connection is given up.
    if (!take(got)) return !(broken = true);
  }
  if (raw_md5) rec.body_md5_hex = hex_lower(raw_md5->finish());
  return true;
}

void Exchange::skip_body() {
  if (body_read) return;
  // Up to and including 64 MiB is read and dropped to keep the connection usable. A chunked body
  // has no known length and is not decoded here, so it costs the connection.
  if (chunked || (length && *length > (64u << 20))) {
    body_read = true;
    broken = true;
    return;
  }
  read_body([](std::string_view) { return true; });
}

void Exchange::leave_body() {
  body_read = true;
  if (chunked || (length && *length > 0)) broken = true;
}

void Exchange::record(unsigned status) {
  rec.status = status;
  // The log gets a copy, so whatever belongs in the record must be filled in before this call.
  server_.log().add(rec);
}

bool Exchange::write_all(std::string_view bytes) {
  error_code ec;
  wire_.write(bytes, ec);
  if (ec) broken = true;
  return !ec;
}

std::string head_of(unsigned status, const HeaderList& headers, std::optional<std::uint64_t> length, bool close) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    head += k + ": " + v + "\r\n";
    if (iequals_ascii(k, "content-length")) has_length = true;
  }
  if (!has_length && length) head += "content-length: " + std::to_string(*length) + "\r\n";
  if (close) head += "connection: close\r\n";
  head += "\r\n";
  return head;
}

bool Exchange::answer(unsigned status, HeaderList headers, std::string_view body, bool head_only) {
  // Must come before closing() is asked: skipping can mark the connection broken, and the head
  // then has to say "connection: close".
  skip_body();
  headers.emplace_back("x-amz-request-id", request_id());
  headers.emplace_back("date", http_time(unix_now()));
  headers.emplace_back("server", "quorv-fixture-provider");
  const bool close = closing();
  record(status);
  // The length is that of the full body even for a HEAD, which is told the size but sent no bytes.
  std::string out = head_of(status, headers, body.size(), close);
  if (!head_only) out.append(body);
  return write_all(out) && !close;
}

bool Exchange::fail(const Failure& f, std::string_view resource) {
  const std::string id = request_id();
  return answer(f.status, {{"content-type", "application/xml"}}, error_xml(f.code, f.message, resource, id),
                rec.method == "HEAD");
}

bool Exchange::xml_ok(std::string doc) { return answer(200, {{"content-type", "application/xml"}}, doc); }

bool Exchange::play(ProviderAnswer a) {
  if (!a.read_body) {
    leave_body();
  } else if (chunked) {
    body_read = true;
    broken = true;
  } else {
    read_body([](std::string_view) { return true; });
  }
  // The request is recorded only after the hold and the stall, so a held request is not in the log
  // yet.
  if (a.hold) server_.gate().hold();
  if (a.stall_before_head.count() > 0) server_.gate().pause(a.stall_before_head);
  // stop() closes the gate to wake waiting answers; those end here, unrecorded and unsent.
  if (server_.stopping()) return false;
  const bool close = a.close || closing() || a.abort_after.has_value();
  record(a.status);
  const bool no_body = rec.method == "HEAD" || a.status == 204 || a.status == 304;
  // The head declares the full body length even when `abort_after` cuts the body. With 10 bytes
  // and a cut at 4, the client is promised 10, gets 4 and sees the connection close.
  if (!write_all(head_of(a.status, a.headers, a.body.size(), close))) return false;
  if (no_body) return !close;
  std::string_view body = a.body;
  if (a.abort_after) body = body.substr(0, std::min(*a.abort_after, body.size()));
  // Without dribbling, the whole body is one step. A 10-byte body with `dribble` 4 goes out as 4,
  // 4 and 2 bytes, with the delay before the second and third.
  const std::size_t step = a.dribble == 0 ? std::max<std::size_t>(body.size(), 1) : a.dribble;
  for (std::size_t at = 0; at < body.size(); at += step) {
    if (at > 0 && a.dribble_delay.count() > 0) server_.gate().pause(a.dribble_delay);
    if (server_.stopping() || !write_all(body.substr(at, step))) return false;
  }
  return !close;
}

// ---- the server -------------------------------------------------------------------------------

std::expected<void, std::string> HttpServer::start(HttpOptions options, Handler handle) {
  // Options and handler are stored before listening starts, because a connection may arrive as
  // soon as the listener is up.
  options_ = std::move(options);
  handle_ = std::move(handle);
  error_code ec;
  // Takes a literal IPv4 or IPv6 address; host names are not resolved.
  const auto address = asio::ip::make_address(options_.host, ec);
  if (ec) return std::unexpected("bad host: " + ec.message());
  if (!options_.cert_pem.empty()) {
    tls_.emplace(ssl::context::tls_server);
    tls_->use_certificate_chain(asio::buffer(options_.cert_pem), ec);
    if (!ec) tls_->use_private_key(asio::buffer(options_.key_pem), ssl::context::pem, ec);
    if (ec) return std::unexpected("bad certificate or key: " + ec.message());
  }
  auto started = listener_.start(tcp::endpoint(address, options_.port), [this](tcp::socket s) {
    conns_.start(std::move(s), [this](tcp::socket& socket) { run(socket); });
  });
  if (!started) return std::unexpected("cannot listen on " + options_.host + ": " + started.error());
  return {};
}

void HttpServer::stop() {
  // The exchange lets one caller through. The gate closes before the connections are stopped,
  // since joining a thread still waiting there would not end; the listener stops before them so
  // that no new ones are added.
  if (stopping_.exchange(true)) return;
  gate_.close();
  listener_.stop();
  conns_.stop();
}

std::string HttpServer::endpoint() const {
  const std::string host =
      options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port());
}

void HttpServer::run(tcp::socket& socket) {
  if (tls_) {
    ssl::stream<tcp::socket&> stream(socket, *tls_);
    error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (!ec) serve(stream);
  } else {
    serve(socket);
    linger_close(socket);
  }
}

// Closing with unread request bytes would reset the connection, and the client could lose the
// answer already sent (a 411 before the body, say): stop sending, then take what is still
// coming for a moment, as web servers do.
void HttpServer::linger_close(tcp::socket& s) {
  error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  const timeval wait{0, 200'000};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::array<char, 16 * 1024> sink;
  // Ends when the client closes or a read fails, when the server stops, or once 4 MiB have been
  // dropped, so an endless upload cannot keep the thread.
  for (std::size_t taken = 0; taken < (4u << 20) && !stopping_;) {
    const std::size_t n = s.read_some(asio::buffer(sink), ec);
    if (ec) return;
    taken += n;
  }
}

template <class Stream>
void HttpServer::serve(Stream& stream) {
  WireOf<Stream> wire(stream);
  while (!stopping_) {
    // A parser handles a single message, so each request gets a new one, while `wire.buffer`
    // carries over between them.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(64 * 1024);
    // Beast's default limit would reject a large declared content-length while still parsing the
    // head; body size is left to the Exchange.
    parser.body_limit(boost::none);
    error_code ec;
    http::read_header(stream, wire.buffer, parser, ec);
    // Also the normal end of a kept-alive connection: the client closed it between requests.
    if (ec) return;
    const auto& req = parser.get();
    Exchange ex(*this, wire, options_.record_body_limit);
    ex.rec.method = std::string(req.method_string());
    ex.rec.target = std::string(req.target());
    for (const auto& f : req) ex.rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    ex.chunked = parser.chunked();
    if (!ex.chunked) {
      if (const auto cl = parser.content_length()) ex.length = *cl;
    }
    if (const auto e = ex.rec.header("expect")) ex.expect_continue = iequals_ascii(*e, "100-continue");
    ex.keep_alive = parser.keep_alive();
    const bool go_on = handle_(ex);
    // The next head can be parsed only if this request's body is off the wire, so `broken` counts
    // even when the handler wants to go on.
    if (!go_on || ex.broken || !ex.keep_alive || stopping_) return;
  }
}

}  // namespace quorv::testing::provider

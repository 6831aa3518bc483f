#include "gateway/http/server.h"

#include "http/peer_acked.h"

#include "base/async/workers.h"
#include "base/encoding.h"
#include "base/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorv::gw {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "quorv_s3::http";

// Beast's framing with the head and the trailer kept out of Beast's field container, whose insert
// throws on a value over 64 KiB: nothing parsed from a client may throw. The head is counted
// whole (request line and every field) against one limit, the trailer against the same limit and
// then dropped, and a Transfer-Encoding that does not end in chunked, or comes with a
// Content-Length, is refused: such a body has no length both ends would agree on.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(std::size_t max_head) : max_head_(max_head) {
    header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(max_head, UINT32_MAX)));
    body_limit(boost::none);  // the handlers set their own limits
  }

  std::string method;
  std::string target;
  unsigned version = 11;
  HeaderList headers;
  bool expect_continue = false;

  // Where the next body bytes go; got() counts what arrived there.
  void set_output(std::span<char> out) {
    out_ = out;
    got_ = 0;
  }
  std::size_t got() const { return got_; }

 private:
  bool over_limit(std::size_t& count, std::size_t more) {
    count += more;
    return count > max_head_;
  }

  void on_request_impl(http::verb, beast::string_view method_text, beast::string_view target_text,
                       int version_number, beast::error_code& ec) override {
    // "SP target SP HTTP/1.1 CRLF" around the two texts.
    if (over_limit(head_bytes_, method_text.size() + target_text.size() + 12)) {
      ec = http::error::header_limit;
      return;
    }
    method = std::string(method_text);
    target = std::string(target_text);
    version = static_cast<unsigned>(version_number);
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

  void on_field_impl(http::field name, beast::string_view name_text, beast::string_view value,
                     beast::error_code& ec) override {
    const std::size_t line = name_text.size() + value.size() + 4;  // ": " and CRLF
    if (is_header_done()) {
      if (over_limit(trailer_bytes_, line)) ec = http::error::header_limit;
      return;
    }
    if (over_limit(head_bytes_, line)) {
      ec = http::error::header_limit;
      return;
    }
    if (name == http::field::transfer_encoding) saw_transfer_encoding_ = true;
    if (name == http::field::content_length) saw_content_length_ = true;
    if (name == http::field::expect && iequals_ascii(value, "100-continue")) expect_continue = true;
    headers.emplace_back(std::string(name_text), std::string(value));
  }

  void on_header_impl(beast::error_code& ec) override {
    if (saw_transfer_encoding_ && (!chunked() || saw_content_length_)) ec = http::error::bad_transfer_encoding;
    if (version < 11) expect_continue = false;
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}

  std::size_t on_body_impl(beast::string_view bytes, beast::error_code& ec) override { return take(bytes, ec); }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes, beast::error_code& ec) override {
    return take(bytes, ec);
  }

  void on_finish_impl(beast::error_code&) override {}

  std::size_t take(beast::string_view bytes, beast::error_code& ec) {
    const std::size_t n = std::min(bytes.size(), out_.size() - got_);
    if (n > 0) std::memcpy(out_.data() + got_, bytes.data(), n);
    got_ += n;
    if (n < bytes.size()) ec = http::error::need_buffer;
    return n;
  }

  std::size_t max_head_;
  std::size_t head_bytes_ = 0;
  std::size_t trailer_bytes_ = 0;
  bool saw_transfer_encoding_ = false;
  bool saw_content_length_ = false;
  std::span<char> out_;
  std::size_t got_ = 0;
};

// The minimum-rate rule of ServerLimits for one body, in either direction.
class RateFloor {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateFloor(const ServerLimits& limits)
      : limits_(limits), rate_(limits.min_rate), credit_(limits.rate_grace) {}

  bool on() const { return rate_ > 0; }
  // How long the next wait on the client may last, if it moves `bytes` on completing.
  Clock::duration limit(std::chrono::milliseconds io_timeout, std::uint64_t bytes = 0) const {
    if (!on()) return io_timeout;
    return std::min<Clock::duration>(io_timeout, std::min(credit_, cap()) + earned(bytes));
  }
  // A wait of `waited` that moved `moved` bytes.
  void spent(Clock::duration waited, std::uint64_t moved) {
    if (!on()) return;
    credit_ = std::clamp<Clock::duration>(credit_ - waited + earned(moved), Clock::duration::zero(), cap());
  }

 private:
  Clock::duration cap() const { return limits_.rate_grace; }

  Clock::duration earned(std::uint64_t bytes) const {
    const double seconds = static_cast<double>(bytes) / static_cast<double>(rate_);
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::min(seconds, 1e9)));
  }

  const ServerLimits& limits_;
  std::uint64_t rate_;
  Clock::duration credit_;
};

// Whether the peer of `socket` has shut down its side (or the connection broke), also while
// bytes it sent before remain unread.
bool peer_hung_up(int socket) {
  pollfd p{};
  p.fd = socket;
  p.events = POLLRDHUP;
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Reads the body of the request whose head `parser` holds, straight into the caller's buffers.
class ConnectionBodyReader final : public BodyReader {
 public:
  ConnectionBodyReader(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                       const ServerLimits& limits)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        expect_continue_(parser.expect_continue),
        limits_(limits),
        floor_(limits) {}

  Task<std::expected<std::size_t, BodyError>> read(std::span<char> out) override {
    if (finished() || out.empty()) co_return 0;
    if (failed_) co_return std::unexpected(failure());
    if (continue_owed() && !co_await send_continue()) co_return std::unexpected(failure());
    // Once the parser holds no buffered bytes of a body of known length, the rest goes from the
    // socket straight into `out`: large reads, no copy through the parser's 64 KiB buffer.
    if (!direct_ && !parser_.chunked() && parser_.content_length() && buffer_.size() == 0) direct_ = true;
    if (direct_) {
      const std::uint64_t left = *parser_.content_length() - consumed_;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left));
      const auto began = RateFloor::Clock::now();
      stream_.expires_after(floor_.limit(limits_.io_timeout));
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(out.data(), want), kTuple);
      if (ec) {
        failed_ = true;
        co_return std::unexpected(failure());
      }
      floor_.spent(RateFloor::Clock::now() - began, n);
      consumed_ += n;
      co_return n;
    }
    while (true) {
      parser_.set_output(out);
      const auto began = RateFloor::Clock::now();
      stream_.expires_after(floor_.limit(limits_.io_timeout));
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, kTuple);
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t got = parser_.got();
      parser_.set_output({});
      floor_.spent(RateFloor::Clock::now() - began, n);
      if (ec) {
        failed_ = true;
        co_return std::unexpected(ec == http::error::body_limit ? BodyError::TooLarge : failure());
      }
      consumed_ += got;
      if (got > 0 || parser_.is_done()) co_return got;
    }
  }

  // Completes when the client has gone away. Only the end of the stream tells that, so the
  // socket is watched once the body has been read; bytes of a pipelined next request mean the
  // client is still there, and the watch then just waits to be cancelled.
  Task<void> client_gone() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto wait_cancelled = [&timer]() -> Task<void> {
      timer.expires_at(asio::steady_timer::time_point::max());
      co_await timer.async_wait(kTuple);
    };
    for (;;) {
      if (failed_) co_return;
      if (!finished()) {
        // The handler reads the body; a broken connection shows in its reads (failed_). A body
        // nobody reads (a copy's never is) hides the end of the stream behind its bytes, so the
        // socket is asked whether the peer has shut down, as a client waiting for its answer does not.
        if (peer_hung_up(stream_.socket().native_handle())) co_return;
        timer.expires_after(std::chrono::milliseconds(200));
        if (auto [ec] = co_await timer.async_wait(kTuple); ec) co_return;
        continue;
      }
      if (buffer_.size() > 0) co_return co_await wait_cancelled();
      auto [ec] = co_await stream_.socket().async_wait(tcp::socket::wait_read, kTuple);
      if (ec) co_return;
      char byte = 0;
      const ssize_t n = ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) co_return;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
      if (n > 0) co_return co_await wait_cancelled();
    }
  }

  // The client waits for our go-ahead and has not had it.
  bool continue_owed() const { return expect_continue_ && !continue_sent_ && !failed_; }

  // Tells the client to go on; false when the connection failed.
  Task<bool> send_continue() {
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(limits_.io_timeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
    if (ec) failed_ = true;
    co_return !ec;
  }

  void cut() override {
    cut_ = true;
    failed_ = true;
    stream_.cancel();
  }

  // Beast weighs a chunk whole against its body limit when the size line is parsed.
  void set_limit(std::uint64_t limit) override {
    if (parser_.chunked()) parser_.body_limit(limit > consumed_ ? limit - consumed_ : 0);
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
  // A read that fails once the body was cut (the cut cancels it) fails as cut, not as broken.
  BodyError failure() const { return cut_ ? BodyError::Cut : BodyError::Io; }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool failed_ = false;
  bool cut_ = false;
  bool direct_ = false;
  std::uint64_t consumed_ = 0;
  const ServerLimits& limits_;
  RateFloor floor_;
};

Response internal_error() {
  Response res;
  res.status = 500;
  res.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  res.body = "internal error\n";
  return res;
}

constexpr std::size_t kMaxAnswerField = 60 * 1024;

bool header_safe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

template <class Message>
void fill_head(Message& msg, const Response& res, unsigned version, bool keep_alive) {
  msg.version(version);
  msg.result(res.status);
  for (const auto& [name, value] : res.headers) {
    // Beast's field container throws on a name or value it cannot index (64 KiB).
    if (name.empty() || !header_safe(name) || !header_safe(value) || name.size() > kMaxAnswerField ||
        value.size() > kMaxAnswerField) {
      log::warn(kTarget, "dropping an answer header that cannot be sent", {{"header", name}});
      continue;
    }
    msg.insert(name, value);
  }
  msg.keep_alive(keep_alive);
}

// A head without a body: answers to HEAD and statuses that never carry one. False when the
// connection must not be used again, as for the writers below.
Task<bool> write_head_only(beast::tcp_stream& stream, const Response& res, bool bodiless_status, unsigned version,
                           bool keep_alive, const ServerLimits& limits) {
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

// A body held whole, with its length.
Task<bool> write_whole(beast::tcp_stream& stream, Response& res, unsigned version, bool keep_alive,
                       const ServerLimits& limits) {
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

// The length a streamed answer's handler declared, if it is a number; one that is not is dropped,
// and the body goes chunked.
std::optional<std::uint64_t> declared_length(http::response<http::buffer_body>& msg) {
  if (!msg.has_content_length()) return std::nullopt;
  const auto text = msg[http::field::content_length];
  std::uint64_t n = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (err == std::errc() && end == text.data() + text.size()) return n;
  msg.erase(http::field::content_length);
  return std::nullopt;
}

// A body from its stream, piece by piece (or socket to socket where the stream can), checked
// against the declared length.
Task<bool> write_streamed(beast::tcp_stream& stream, Response& res, unsigned version, bool keep_alive,
                          const ServerLimits& limits) {
  http::response<http::buffer_body> msg;
  fill_head(msg, res, version, keep_alive);
  msg.erase(http::field::transfer_encoding);
  const std::optional<std::uint64_t> declared = declared_length(msg);
  if (!declared) msg.chunked(true);
  msg.body().data = nullptr;
  msg.body().more = true;
  http::response_serializer<http::buffer_body> sr{msg};

  // The head goes out with the first piece, in one send: a small body costs one write, not two.
  // Without a first piece to send, or for a source that may stall before it, it goes out alone.
  std::optional<std::expected<BodyPiece, std::string>> early;
  if (!res.head_before_body) early.emplace(co_await res.stream->next());
  if (!early || !*early || (*early)->empty()) {
    stream.expires_after(limits.io_timeout);
    if (auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple); ec) co_return false;
  }

  std::uint64_t sent = 0;
  const bool passes_on = declared && res.stream->sends_to_socket();
  const bool paced = passes_on && res.stream->sends_at_client_pace();
  // Under the rate floor a large piece goes out in slices, so that a client that stops taking it
  // is found out within the grace, not after the whole piece's worth of time.
  RateFloor floor(limits);
  constexpr std::size_t kFloorSlice = std::size_t{1} << 20;
  for (bool first = true;; first = false) {
    std::expected<BodyPiece, std::string> piece;
    if (first && early) {
      piece = std::move(*early);
    } else {
      if (passes_on && sent < *declared) {
        if (auto failed = co_await res.stream->prepare_send(); failed) {
          log::warn(kTarget, "response body failed mid-stream; closing the connection", {{"error", *failed}});
          co_return false;
        }
        const auto began = RateFloor::Clock::now();
        const auto limit = paced ? floor.limit(limits.io_timeout) : RateFloor::Clock::duration(limits.io_timeout);
        auto moved = co_await res.stream->send_to(stream.socket(), *declared - sent, limit);
        if (!moved) {
          log::warn(kTarget, "response body failed mid-stream; closing the connection", {{"error", moved.error()}});
          co_return false;
        }
        if (paced) floor.spent(RateFloor::Clock::now() - began, *moved);
        sent += *moved;
        if (*moved > 0) continue;
      }
      piece = co_await res.stream->next();
    }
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
    for (std::string_view rest = piece->bytes; !rest.empty();) {
      const std::size_t slice = floor.on() ? std::min(rest.size(), kFloorSlice) : rest.size();
      msg.body().data = const_cast<char*>(rest.data());  // only read from
      msg.body().size = slice;
      msg.body().more = true;
      const auto began = RateFloor::Clock::now();
      stream.expires_after(floor.limit(limits.io_timeout, slice));
      auto [ec, n] = co_await http::async_write(stream, sr, kTuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec == beast::error::timeout) {
        log::info(kTarget, "client takes the answer too slowly; closing the connection", {{"sent", sent}});
      }
      if (ec) co_return false;
      floor.spent(RateFloor::Clock::now() - began, slice);
      rest.remove_prefix(slice);
    }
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

// A body held whole up to this size goes out in one write with no room taken: no more than the
// socket's buffers take at once, like the head itself.
constexpr std::size_t kSmallWholeBody = 64 * 1024;

// How long the client of an answer held whole may take nothing while others wait for room, as an
// upload may send nothing: within a waiter's wait, however long the rate floor's grace.
constexpr std::chrono::milliseconds kWholeAnswerIdle{5'000};

// What a client must have taken of an answer to vouch for it: more than a default receive buffer
// (128 KiB) acknowledges unless the application reads.
constexpr std::uint64_t kVouchingBytes = 1 << 20;

// The room of an answer held whole, as a holder of the budget while it is written: when others
// wait, the room of one whose client has taken nothing for a while goes back, the
// connection cut. Taken means acknowledged by the peer: the kernel takes megabytes of an answer
// nobody reads into its buffers at once, and that is no progress of the client's. Until its
// client has taken a real part of it, the answer is unvouched, and cut after the budget's short
// idle for such holders.
class HeldAnswer {
 public:
  HeldAnswer(tcp::socket& socket, MemoryBudget& budget, MemoryBudget::Hold& room, std::string_view client,
             std::chrono::milliseconds grace)
      : watch_(std::make_shared<Watch>(socket)) {
    MemoryBudget::HolderOptions options;
    options.min_idle = grace;
    options.client = client;
    std::weak_ptr<Watch> asked = watch_;
    watch_->holder = budget.register_holder(socket.get_executor(), [asked] {
      if (auto w = asked.lock()) w->cut();
    }, options);
    watch_->holder.adopt(room);
    watch_->holder.vouch(false);
    watch_->acked = peer_acked_bytes(socket.native_handle()).value_or(0);
    watch_->vouch_at = watch_->acked + std::min<std::uint64_t>(room.bytes(), kVouchingBytes);
    // Looked at often enough that a client taking its answer never seems idle for the grace.
    const auto every = std::max<std::chrono::milliseconds>(grace / 4, std::chrono::milliseconds(10));
    const auto unvouched = std::min(every, MemoryBudget::kUnvouchedIdle / 4);
    asio::co_spawn(socket.get_executor(), follow(watch_, every, unvouched), asio::detached);
  }
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;
  ~HeldAnswer() {
    watch_->socket = nullptr;
    watch_->holder.unregister();
    watch_->tick.cancel();
  }

 private:
  // Shared with the follower, which may resume after the answer is gone. All on the connection's
  // executor.
  struct Watch {
    explicit Watch(tcp::socket& s) : socket(&s), tick(s.get_executor()) {}
    void cut() {
      if (!socket) return;
      log::info(kTarget, "the client takes nothing of its answer while others wait for memory; closing the connection");
      // Every write fails from now on, the one under way too.
      beast::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
      socket->cancel(ignored);
      socket = nullptr;
      tick.cancel();
    }
    tcp::socket* socket;
    asio::steady_timer tick;
    MemoryBudget::Holder holder;
    std::uint64_t acked = 0;
    std::uint64_t vouch_at = 0;  // acknowledged bytes that vouch for the client
    bool vouched = false;
  };

  static Task<void> follow(std::shared_ptr<Watch> watch, std::chrono::milliseconds every,
                           std::chrono::milliseconds unvouched) {
    while (watch->socket) {
      watch->tick.expires_after(watch->vouched ? every : unvouched);
      co_await watch->tick.async_wait(kTuple);
      if (!watch->socket) break;
      const auto acked = peer_acked_bytes(watch->socket->native_handle());
      if (acked && *acked != watch->acked) {
        watch->acked = *acked;
        watch->holder.touch();
        if (!watch->vouched && watch->acked >= watch->vouch_at) {
          watch->vouched = true;
          watch->holder.vouch(true);
        }
      }
    }
  }

  std::shared_ptr<Watch> watch_;
};

// Writes the answer; false when the connection must not be used again.
Task<bool> write_response(beast::tcp_stream& stream, Response& res, bool head_request, unsigned version,
                          bool keep_alive, const ServerLimits& limits, const std::function<Task<void>()>& client_gone,
                          const std::string& client) {
  const bool bodiless_status = res.status / 100 == 1 || res.status == 204 || res.status == 304;
  if (head_request || bodiless_status) {
    co_return co_await write_head_only(stream, res, bodiless_status, version, keep_alive, limits);
  }
  const bool has_room = res.room && *res.room;
  std::optional<HeldAnswer> held;
  if (!res.stream && (has_room || (limits.memory && res.body.size() > kSmallWholeBody))) {
    // The body is held while a client takes it, at the client's pace: counted like other buffers.
    MemoryBudget::Hold room = has_room ? std::move(*res.room) : MemoryBudget::Hold{};
    if (!room) {
      auto taking = limits.memory->take(res.body.size(), client);  // named: GCC 12
      auto taken = co_await take_unless_gone(std::move(taking), client_gone);
      if (!taken) {
        log::warn(kTarget, "no memory for an answer's body within the wait; closing the connection");
        co_return false;
      }
      room = std::move(*taken);
    }
    if (limits.memory && res.body.size() > kSmallWholeBody) {
      held.emplace(stream.socket(), *limits.memory, room, client, std::min(limits.rate_grace, kWholeAnswerIdle));
    }
    hold_whole_body(res, std::move(room));
  }
  if (!res.stream) co_return co_await write_whole(stream, res, version, keep_alive, limits);
  co_return co_await write_streamed(stream, res, version, keep_alive, limits);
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

Task<void> session(beast::tcp_stream stream, Handler handler, ServerLimits limits,
                   std::shared_ptr<ConnectionBudget> budget, std::shared_ptr<ConnectionBudget::Connection> entry) {
  struct Registration {
    ConnectionBudget& budget;
    ConnectionBudget::Connection& entry;
    ~Registration() { budget.remove(entry); }
  } registration{*budget, *entry};
  budget->attach(*entry, [&stream] {
    beast::error_code ignored;
    stream.socket().cancel(ignored);
  });

  // Bounded, so that no head or trailer can grow it past the head limit: a larger one fails the
  // read with buffer_overflow.
  beast::flat_buffer buffer(limits.max_head_bytes + 4096);
  // Reads are sized by the free space of this buffer: without room, bodies arrive 1 KiB a read.
  buffer.reserve(std::min<std::size_t>(64 * 1024, buffer.max_size()));
  bool linger = false;
  std::string client;
  {
    beast::error_code ec;
    const auto peer = stream.socket().remote_endpoint(ec);
    if (!ec) client = client_share_key(peer.address());
  }
  while (true) {
    RequestParser parser(limits.max_head_bytes);
    ConnectionBudget::set_idle(*entry, buffer.size() == 0);
    stream.expires_after(limits.idle_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    ConnectionBudget::set_idle(*entry, false);
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        co_await write_plain(stream, http::status::request_header_fields_too_large,
                             "request head too large\n", limits);
        linger = true;
      } else if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
                 ec != asio::error::eof && ec != asio::error::connection_reset &&
                 ec != asio::error::operation_aborted && parser.got_some()) {
        co_await write_plain(stream, http::status::bad_request, "malformed request\n", limits);
        linger = true;
      }
      break;
    }

    Request req;
    req.method = std::move(parser.method);
    req.target = std::move(parser.target);
    req.headers = std::move(parser.headers);
    const bool head_request = req.method == "HEAD";
    const unsigned version = parser.version;
    ConnectionBodyReader reader(stream, buffer, parser, limits);
    req.body = &reader;
    req.client_gone = [&reader] { return reader.client_gone(); };
    req.client = client;

    Response res;
    try {
      res = co_await handler(req);
    } catch (const std::exception& e) {
      log::error(kTarget, "request handler failed", {{"error", e.what()}});
      res = internal_error();
    }

    // An unread body is dropped afterwards only when it is known to be small and the client has
    // been told to send it; otherwise the connection closes after the answer.
    bool keep_alive = parser.keep_alive();
    const bool unread = !reader.finished();
    if (unread) {
      const auto left = reader.remaining();
      if (reader.body_withheld() || reader.failed() || !left || *left > limits.max_drain_bytes) {
        keep_alive = false;
      }
    }
    // A client that asked to be told to go on waits for that before it sends its next request
    // with the same expectation (an empty body never asks for it by being read).
    if (keep_alive && reader.continue_owed() && !co_await reader.send_continue()) break;
    const bool written = co_await write_response(stream, res, head_request, version, keep_alive, limits, req.client_gone,
                                              client);
    if (!written) break;
    if (!keep_alive) {
      // Also after a failed body: a client still sending then reads the answer, not a reset.
      linger = unread;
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
  std::shared_ptr<ConnectionBudget> budget = limits.budget;
  if (!budget) budget = ConnectionBudget::create(limits.max_connections ? limits.max_connections
                                                                          : plan_descriptors().listener_cap);
  const std::size_t cap = budget->cap();
  // Left only when well below the cap and not by closing an idle connection, so that a process
  // working at its cap logs it once.
  const std::size_t below_again = cap - std::max<std::size_t>(1, cap / 10);
  bool made_room = false;
  bool accept_failing = false;
  const auto note_cap = [&budget, cap] {
    if (budget->enter_cap()) {
      log::warn(kTarget, "connection limit reached; new clients wait or take the place of idle connections",
                {{"limit", cap}});
    }
  };
  while (true) {
    if (budget->open() >= cap) {
      note_cap();
      // Only a client actually waiting costs an idle connection its place.
      auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
      if (wait_ec && accept_error_is_fatal(wait_ec)) co_return std::unexpected(wait_ec.message());
      if (budget->open() < cap) continue;
      // A closed connection frees its place at once; the tick also covers one that got a request
      // just before it was told to close.
      made_room = co_await budget->make_room(std::chrono::milliseconds(100));
      continue;
    }
    if (!made_room && budget->leave_cap(below_again)) {
      log::warn(kTarget, "below the connection limit again", {{"limit", cap}});
    }
    made_room = false;
    // A connection lives on one worker of the runtime (a strand elsewhere, as in tests).
    asio::any_io_executor home;
    if (auto* workers = async::Workers::current()) {
      home = workers->next();
    } else {
      home = asio::make_strand(executor);
    }
    auto [ec, socket] = co_await acceptor.async_accept(home, kTuple);
    if (ec) {
      if (accept_error_is_fatal(ec)) co_return std::unexpected(ec.message());
      // Logged once per spell of failures, not for every retry.
      if (!accept_failing) {
        log::warn(kTarget, "accepting a connection failed; retrying", {{"error", ec.message()}});
        accept_failing = true;
      }
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    if (accept_failing) {
      log::info(kTarget, "accepting connections again");
      accept_failing = false;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto socket_executor = socket.get_executor();
    // Another listener of the budget may have filled it while this one waited for its client,
    // which then waits for room as it would have in the backlog.
    std::shared_ptr<ConnectionBudget::Connection> entry;
    while (!(entry = budget->try_add(socket_executor))) {
      note_cap();
      made_room = co_await budget->make_room(std::chrono::milliseconds(100));
    }
    asio::co_spawn(socket_executor,
                   session(beast::tcp_stream(std::move(socket)), handler, limits, budget, std::move(entry)),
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

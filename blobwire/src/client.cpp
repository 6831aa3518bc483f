#include "blobwire/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <charconv>
#include <cstring>

#include "base/checksum.h"

namespace quorv::blobwire {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto use = asio::as_tuple(asio::use_awaitable);

std::error_code to_std(error_code ec) {
  // Beast reports its own time-outs with a code of its own; callers see a plain time-out.
  if (ec == beast::error::timeout) return std::make_error_code(std::errc::timed_out);
  return ec;
}

// A blob answer is megabytes long: with the receive buffer fixed at this size up front, a fresh
// connection advertises a wide window at once instead of growing it round trip by round trip
// (measured: 16 MiB gets on loopback went from about 1.2 to 2 GB/s). It also bounds what an answer
// asked for ahead of time can queue in the kernel before it is read.
constexpr int kReceiveBufferBytes = 4 << 20;

// `bulk_answer`: the answer may be long (a blob's data, a listing); a Put's answer is a few bytes,
// and its connections skip the wide receive window.
asio::awaitable<error_code> connect_to(beast::tcp_stream& stream, const tcp::endpoint& endpoint,
                                       std::chrono::milliseconds limit, bool bulk_answer) {
  error_code ec;
  auto& socket = stream.socket();
  if (socket.is_open()) socket.close(ec);
  socket.open(endpoint.protocol(), ec);
  if (ec) co_return ec;
  if (bulk_answer) socket.set_option(asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ec);  // best effort
  stream.expires_after(limit);
  auto [cec] = co_await stream.async_connect(endpoint, use);
  co_return cec;
}

asio::awaitable<error_code> connect(beast::tcp_stream& stream, std::string_view address,
                                    std::chrono::milliseconds limit, bool bulk_answer) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) co_return asio::error::invalid_argument;
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  const auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty())
    co_return asio::error::invalid_argument;

  error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  if (!ec) co_return co_await connect_to(stream, tcp::endpoint(ip, port), limit, bulk_answer);
  // A name lookup is not bounded by the stream; a timer cancels it instead.
  const auto executor = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(executor);
  asio::steady_timer guard(executor);
  guard.expires_after(limit);
  guard.async_wait([resolver](const error_code& e) {
    if (!e) resolver->cancel();
  });
  auto [rec, results] = co_await resolver->async_resolve(std::string(host), std::string(port_text), use);
  guard.cancel();
  if (rec == asio::error::operation_aborted) co_return asio::error::timed_out;
  if (rec) co_return rec;
  error_code last = asio::error::host_not_found;
  for (const auto& entry : results) {
    last = co_await connect_to(stream, entry.endpoint(), limit, bulk_answer);
    if (!last) break;
  }
  co_return last;
}

template <class Buffers>
asio::awaitable<error_code> write_all(beast::tcp_stream& stream, const Buffers& buffers,
                                      std::chrono::milliseconds idle) {
  beast::buffers_suffix<Buffers> rest(buffers);
  while (beast::buffer_bytes(rest) > 0) {
    stream.expires_after(idle);
    auto [ec, n] = co_await stream.async_write_some(rest, use);
    if (ec) co_return ec;
    if (n == 0) co_return asio::error::broken_pipe;
    rest.consume(n);
  }
  co_return error_code{};
}

// How much of a blob's data must be waiting before a read is woken. Waking for every few dozen
// KiB that arrive costs more than copying them (measured: 16 MiB gets on loopback went from 2.5 to
// 5 GB/s). Never more than the answer still owes, so a short tail cannot stall; a server has to
// send this much per idle period (1 MiB in 30 s) to count as moving.
constexpr std::size_t kBulkReadBytes = 1024 * 1024;
// Below this, waiting for the data in one piece saves less than setting and clearing the wait
// level costs (two system calls per blob).
constexpr std::size_t kLowWaterMinBytes = 64 * 1024;

// With `crc` given (a blob's data), reads wait for bulk pieces and every piece is summed into
// the CRC as it arrives, while it is still in the cache.
asio::awaitable<error_code> read_exact(beast::tcp_stream& stream, std::uint8_t* data, std::size_t size,
                                       std::chrono::milliseconds idle, std::uint32_t* crc = nullptr) {
  std::size_t got = 0;
  int low_water = 1;
  while (got < size) {
    stream.expires_after(idle);
    if (crc && size >= kLowWaterMinBytes) {
      const int want = static_cast<int>(std::min(size - got, kBulkReadBytes));
      if (want != low_water) {
        error_code ignored;  // only a hint: without it reads are smaller, not wrong
        stream.socket().set_option(asio::socket_base::receive_low_watermark(want), ignored);
        low_water = want;
      }
    }
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(data + got, size - got), use);
    if (crc && n > 0) *crc = crc32c({data + got, n}, *crc);
    got += n;
    if (ec && got < size) co_return ec;
  }
  if (low_water != 1) {
    // The reads after the data (its checksum) are a few bytes: waiting for more would stall
    // until the server closes.
    error_code ignored;
    stream.socket().set_option(asio::socket_base::receive_low_watermark(1), ignored);
  }
  co_return error_code{};
}

std::unexpected<WireError> io_error(error_code ec) { return std::unexpected(WireError::from_io(to_std(ec))); }

// Connects and sends one request.
asio::awaitable<std::expected<void, WireError>> send_request(beast::tcp_stream& stream, std::string_view address,
                                                             const ClientLimits& limits, const Req& request) {
  const bool bulk_answer = !std::holds_alternative<req::Put>(request);
  if (auto ec = co_await connect(stream, address, limits.connect, bulk_answer)) co_return io_error(ec);

  const std::uint64_t payload_size = encoded_size(request);
  if (payload_size > kMaxFrame) co_return std::unexpected(WireError::too_large(payload_size));

  if (const auto* put = std::get_if<req::Put>(&request)) {
    // The blob goes out from the caller's buffer; only the fields around it are encoded here.
    std::array<std::uint8_t, 44> head{};
    put_u32_be(head.data(), static_cast<std::uint32_t>(payload_size));
    put_le(head.data() + 4, 0, 4);
    put_le(head.data() + 8, put->pg, 4);
    put_le(head.data() + 12, 16, 8);
    std::copy(put->blob.bytes.begin(), put->blob.bytes.end(), head.begin() + 20);
    put_le(head.data() + 36, put->data.size(), 8);
    std::array<std::uint8_t, 8> tail{};
    put_le(tail.data(), put->epoch, 8);
    const std::array<asio::const_buffer, 3> bufs{asio::buffer(head), asio::buffer(put->data.data(), put->data.size()),
                                                 asio::buffer(tail)};
    if (auto ec = co_await write_all(stream, bufs, limits.idle)) co_return io_error(ec);
  } else {
    std::vector<std::uint8_t> frame(4);
    put_u32_be(frame.data(), static_cast<std::uint32_t>(payload_size));
    const auto payload = encode(request);
    frame.insert(frame.end(), payload.begin(), payload.end());
    if (auto ec = co_await write_all(stream, asio::buffer(frame), limits.idle)) co_return io_error(ec);
  }
  co_return std::expected<void, WireError>{};
}

// Where a Found answer's data goes instead of into the answer (whose data is then empty).
struct FoundSink {
  ByteBuffer data;
  std::uint32_t crc = 0;  // CRC-32C of `data`, summed as it arrived
};

// The first bytes of an answer, read in as large a piece as has arrived: a small answer (a Put's,
// a small blob's) then takes one read instead of one per field. A connection carries one answer,
// so nothing read here belongs to anything else.
struct AnswerStart {
  static constexpr std::size_t kBytes = 8 * 1024;
  std::array<std::uint8_t, kBytes> bytes;
  std::size_t filled = 0;
  std::size_t used = 0;

  std::size_t available() const { return filled - used; }

  // Reads until at least `want` unread bytes are held (`want` at most kBytes).
  asio::awaitable<error_code> hold(beast::tcp_stream& stream, std::size_t want, std::chrono::milliseconds idle) {
    if (used > 0 && available() < want) {
      std::memmove(bytes.data(), bytes.data() + used, available());
      filled = available();
      used = 0;
    }
    while (available() < want) {
      stream.expires_after(idle);
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(bytes.data() + filled, kBytes - filled), use);
      filled += n;
      if (ec && available() < want) co_return ec;
    }
    co_return error_code{};
  }

  // Fills `out` from the held bytes first, then from the stream (summed into `crc` when given).
  asio::awaitable<error_code> take(beast::tcp_stream& stream, std::uint8_t* out, std::size_t size,
                                   std::chrono::milliseconds idle, std::uint32_t* crc = nullptr) {
    const std::size_t n = std::min(size, available());
    if (n > 0) {
      std::memcpy(out, bytes.data() + used, n);
      if (crc) *crc = crc32c({out, n}, *crc);
      used += n;
    }
    if (n == size) co_return error_code{};
    co_return co_await read_exact(stream, out + n, size - n, idle, crc);
  }
};

// Reads one answer.
asio::awaitable<std::expected<Resp, WireError>> read_answer(beast::tcp_stream& stream, const ClientLimits& limits,
                                                            FoundSink* found_sink) {
  AnswerStart start;
  if (auto ec = co_await start.hold(stream, 4, limits.idle)) co_return io_error(ec);
  std::array<std::uint8_t, 4> prefix{};
  if (auto ec = co_await start.take(stream, prefix.data(), 4, limits.idle)) co_return io_error(ec);
  const std::uint32_t len = get_u32_be(prefix.data());
  if (len > kMaxFrame) co_return std::unexpected(WireError::too_large(len));

  // A Found answer is read straight into the sink's buffer; everything else is read whole and
  // decoded.
  std::array<std::uint8_t, 12> head{};
  const std::size_t head_len = std::min<std::size_t>(len, head.size());
  if (auto ec = co_await start.take(stream, head.data(), head_len, limits.idle)) co_return io_error(ec);
  if (found_sink && head_len == 12 && get_le(head.data(), 4) == 1) {
    const std::uint64_t data_len = get_le(head.data() + 4, 8);
    if (data_len <= len - 12u && len - 12u - data_len >= 4) {
      resp::Found found;
      found_sink->data = ByteBuffer::take(static_cast<std::size_t>(data_len));
      found_sink->crc = 0;
      if (auto ec = co_await start.take(stream, found_sink->data.data(), found_sink->data.size(), limits.idle,
                                        &found_sink->crc))
        co_return io_error(ec);
      std::vector<std::uint8_t> rest(static_cast<std::size_t>(len - 12u - data_len));
      if (auto ec = co_await start.take(stream, rest.data(), rest.size(), limits.idle)) co_return io_error(ec);
      found.crc = static_cast<std::uint32_t>(get_le(rest.data(), 4));
      co_return Resp{std::move(found)};
    }
  }
  std::vector<std::uint8_t> payload(len);
  std::copy_n(head.begin(), head_len, payload.begin());
  if (auto ec = co_await start.take(stream, payload.data() + head_len, len - head_len, limits.idle))
    co_return io_error(ec);
  co_return decode_resp(payload);
}

asio::awaitable<std::expected<Resp, WireError>> exchange(std::string_view address, const ClientLimits& limits,
                                                         const Req& request) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  if (auto sent = co_await send_request(stream, address, limits, request); !sent)
    co_return std::unexpected(sent.error());
  co_return co_await read_answer(stream, limits, nullptr);
}

}  // namespace

struct PendingGet::State {
  explicit State(const asio::any_io_executor& ex, ClientLimits l) : stream(ex), limits(l) {}
  beast::tcp_stream stream;
  ClientLimits limits;
};

PendingGet::PendingGet(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingGet::PendingGet(PendingGet&&) noexcept = default;
PendingGet& PendingGet::operator=(PendingGet&&) noexcept = default;
PendingGet::~PendingGet() = default;

asio::awaitable<std::expected<std::optional<ByteBuffer>, WireError>> PendingGet::receive() {
  if (!state_) co_return std::unexpected(WireError::from_io(std::make_error_code(std::errc::bad_file_descriptor)));
  const auto state = std::move(state_);  // one answer per exchange
  FoundSink sink;
  auto answer = co_await read_answer(state->stream, state->limits, &sink);
  if (!answer) co_return std::unexpected(answer.error());
  if (auto* f = std::get_if<resp::Found>(&*answer)) {
    if (sink.crc != f->crc) co_return std::unexpected(WireError::crc_mismatch(sink.crc, f->crc));
    co_return std::optional<ByteBuffer>(std::move(sink.data));
  }
  if (std::holds_alternative<resp::NotFound>(*answer)) co_return std::optional<ByteBuffer>();
  if (auto* e = std::get_if<resp::ServerError>(&*answer)) co_return std::unexpected(WireError::server(e->message));
  co_return std::unexpected(WireError::unexpected());
}

asio::awaitable<std::expected<Resp, WireError>> BlobClient::call(const Req& request) const {
  co_return co_await exchange(address_, limits_, request);
}

asio::awaitable<std::expected<PendingGet, WireError>> BlobClient::start_get(std::uint32_t pg, Uuid blob) const {
  auto state = std::make_unique<PendingGet::State>(co_await asio::this_coro::executor, limits_);
  if (auto sent = co_await send_request(state->stream, address_, limits_, req::Get{pg, blob}); !sent)
    co_return std::unexpected(sent.error());
  co_return PendingGet(std::move(state));
}

asio::awaitable<std::expected<void, WireError>> BlobClient::put(std::uint32_t pg, Uuid blob,
                                                               std::span<const std::uint8_t> data,
                                                               std::uint64_t epoch,
                                                               std::optional<std::uint32_t> crc) const {
  const std::uint32_t want = crc ? *crc : crc32c(data);
  auto answer = co_await call(req::Put{pg, blob, data, epoch});
  if (!answer) co_return std::unexpected(answer.error());
  if (auto* s = std::get_if<resp::Stored>(&*answer)) {
    if (s->crc != want) co_return std::unexpected(WireError::crc_mismatch(s->crc, want));
    co_return std::expected<void, WireError>{};
  }
  if (auto* f = std::get_if<resp::EpochFenced>(&*answer)) co_return std::unexpected(WireError::fenced(f->floor));
  if (auto* e = std::get_if<resp::ServerError>(&*answer)) co_return std::unexpected(WireError::server(e->message));
  co_return std::unexpected(WireError::unexpected());
}

asio::awaitable<std::expected<std::optional<ByteBuffer>, WireError>> BlobClient::get(std::uint32_t pg,
                                                                                   Uuid blob) const {
  auto pending = co_await start_get(pg, blob);
  if (!pending) co_return std::unexpected(pending.error());
  co_return co_await pending->receive();
}

asio::awaitable<std::expected<void, WireError>> BlobClient::remove(std::uint32_t pg, Uuid blob,
                                                                  std::uint64_t epoch) const {
  auto answer = co_await call(req::Delete{pg, blob, epoch});
  if (!answer) co_return std::unexpected(answer.error());
  if (std::holds_alternative<resp::Deleted>(*answer)) co_return std::expected<void, WireError>{};
  if (auto* f = std::get_if<resp::EpochFenced>(&*answer)) co_return std::unexpected(WireError::fenced(f->floor));
  if (auto* e = std::get_if<resp::ServerError>(&*answer)) co_return std::unexpected(WireError::server(e->message));
  co_return std::unexpected(WireError::unexpected());
}

asio::awaitable<std::expected<std::vector<BlobEntry>, WireError>> BlobClient::list(std::uint32_t pg) const {
  auto answer = co_await call(req::List{pg});
  if (!answer) co_return std::unexpected(answer.error());
  if (auto* l = std::get_if<resp::Listing>(&*answer)) co_return std::move(l->entries);
  if (auto* e = std::get_if<resp::ServerError>(&*answer)) co_return std::unexpected(WireError::server(e->message));
  co_return std::unexpected(WireError::unexpected());
}

}  // namespace quorv::blobwire

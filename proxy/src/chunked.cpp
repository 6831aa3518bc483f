#include "proxy/chunked.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <ostream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/sigv4.h"

namespace quorv::proxy {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// A frame's room may be asked back only after its client sent nothing for this long, and only a
// real amount of bytes counts as sending (as for the gateway's own uploads).
constexpr std::chrono::milliseconds kClientIdle{5'000};
constexpr std::size_t kTouchBytes = 64 * 1024;

constexpr std::string_view kSignaturePrefix = "chunk-signature=";
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using Decoded = std::expected<std::optional<std::string>, ChunkError>;

std::unexpected<ChunkError> fail(ChunkErrorKind kind, std::uint64_t size = 0) {
  return std::unexpected(ChunkError{kind, size, {}});
}

// One optional "+", then at least one hex digit of either case, within 64 bits.
std::optional<std::uint64_t> parse_frame_size(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    const int d = hex_value(c);
    if (d < 0 || v > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

}  // namespace

std::string to_string(const ChunkError& e) {
  switch (e.kind) {
    case ChunkErrorKind::Malformed: return "malformed aws-chunked framing";
    case ChunkErrorKind::Truncated: return "aws-chunked body ended mid-frame";
    case ChunkErrorKind::SignatureMismatch:
      return "chunk signature mismatch (the body does not match what the client signed)";
    case ChunkErrorKind::ChunkTooLarge:
      return fmt::format("aws-chunked frame of {} bytes exceeds the {}-byte limit", e.size, kMaxFrameBytes);
    case ChunkErrorKind::Upstream: return fmt::format("reading the request body failed: {}", e.upstream);
    case ChunkErrorKind::LengthMismatch:
      return fmt::format("aws-chunked body does not decode to its x-amz-decoded-content-length of {} bytes", e.size);
    case ChunkErrorKind::NoRoom: return "no memory for the aws-chunked frame right now";
  }
  return "aws-chunked decoding failed";
}

std::ostream& operator<<(std::ostream& os, const ChunkError& e) {
  switch (e.kind) {
    case ChunkErrorKind::Malformed: return os << "Malformed";
    case ChunkErrorKind::Truncated: return os << "Truncated";
    case ChunkErrorKind::SignatureMismatch: return os << "SignatureMismatch";
    case ChunkErrorKind::ChunkTooLarge: return os << "ChunkTooLarge(" << e.size << ")";
    case ChunkErrorKind::Upstream: return os << "Upstream(\"" << e.upstream << "\")";
    case ChunkErrorKind::LengthMismatch: return os << "LengthMismatch(" << e.size << ")";
    case ChunkErrorKind::NoRoom: return os << "NoRoom";
  }
  return os << "ChunkError(" << static_cast<int>(e.kind) << ")";
}

struct DeframeStream::Decoder {
  enum class Phase { FrameHeader, FrameData, FrameEnd };

  Phase phase = Phase::FrameHeader;
  std::uint64_t due = 0;  // FrameData: data bytes of the frame still to come
  std::optional<quorv::sigv4::ChunkChain> signer;
  std::optional<std::string> pending_signature;
  BoxedStream upstream;
  std::string input;  // input[pos..] is read and not yet consumed
  std::size_t pos = 0;
  bool ended = false;
  std::string frame;  // the current signed frame's data so far
  std::optional<Sha256> frame_hash;
  std::shared_ptr<MemoryBudget> budget;
  std::string client;  // whose share of the budget the frames count against
  MemoryBudget::Hold frame_room;  // covers `frame`, a window ahead of its bytes
  // While a read waits, rung (cancelled) when the budget asks the frame's room back; the holder is
  // made on the first frame that needs room.
  asio::steady_timer* asked = nullptr;
  std::size_t untouched = 0;
  MemoryBudget::Holder holder;  // last: unregistered before what its callback touches goes
  std::uint64_t declared = 0;    // x-amz-decoded-content-length
  std::uint64_t undeclared = 0;  // decoded bytes the declared length still allows

  std::optional<ChunkError> error;
  bool finished = false;

  std::string_view unread() const { return std::string_view(input).substr(pos); }

  Task<void> reclaimed() {
    if (holder.asked()) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    asked = &timer;
    struct Forget {
      asio::steady_timer*& asked;
      ~Forget() { asked = nullptr; }
    } forget{asked};
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Reads one more input item into `input`.
  Task<std::expected<void, ChunkError>> fill() {
    if (ended) co_return fail(ChunkErrorKind::Truncated);
    StreamItem item = std::unexpected(StreamError{});
    if (frame_room && holder) {
      // Holding a part of a frame: the budget may want it back while the client sends nothing.
      auto first = co_await (upstream->next() || reclaimed());
      if (first.index() == 1) co_return fail(ChunkErrorKind::NoRoom);
      item = std::move(std::get<0>(first));
    } else {
      item = co_await upstream->next();
    }
    if (item && *item) {
      untouched += (*item)->size();
      if (holder && untouched >= kTouchBytes) {
        holder.touch();
        untouched = 0;
      }
    }
    if (!item) co_return std::unexpected(ChunkError{ChunkErrorKind::Upstream, 0, std::move(item.error().text)});
    if (!*item) {
      ended = true;
      co_return fail(ChunkErrorKind::Truncated);
    }
    if (pos == input.size()) {
      input = std::move(**item);
    } else {
      input.erase(0, pos);
      input.append(**item);
    }
    pos = 0;
    co_return std::expected<void, ChunkError>{};
  }

  // Reads a frame header line. True: the zero-size frame has been verified and the body is done.
  std::expected<bool, ChunkError> start_frame(std::string_view line) {
    if (!is_utf8(line)) return fail(ChunkErrorKind::Malformed);
    const std::size_t semi = line.find(';');
    const auto size = parse_frame_size(trim(line.substr(0, semi)));
    std::optional<std::string_view> signature;
    if (semi != std::string_view::npos) {
      // Only the first extension counts; anything after the signature is taken as part of it.
      const std::string_view ext = trim(line.substr(semi + 1));
      if (ext.starts_with(kSignaturePrefix)) signature = ext.substr(kSignaturePrefix.size());
    }
    if (!size) return fail(ChunkErrorKind::Malformed);
    if (*size > kMaxFrameBytes) return fail(ChunkErrorKind::ChunkTooLarge, *size);
    if (signer && !signature) return fail(ChunkErrorKind::Malformed);
    if (signature) pending_signature.emplace(*signature);
    if (*size > undeclared) return fail(ChunkErrorKind::LengthMismatch, declared);
    undeclared -= *size;
    if (*size == 0) {
      if (auto ok = verify_frame(kEmptySha256); !ok) return std::unexpected(std::move(ok.error()));
      if (undeclared != 0) return fail(ChunkErrorKind::LengthMismatch, declared);
      return true;
    }
    phase = Phase::FrameData;
    due = *size;
    if (signer) {
      frame.clear();
      frame.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*size, 1u << 20)));
      frame_hash.emplace();
    }
    return false;
  }

  std::expected<void, ChunkError> verify_frame(std::string_view data_sha256_hex) {
    if (!signer) return {};
    if (!pending_signature) return fail(ChunkErrorKind::Malformed);
    const std::string signature = std::move(*pending_signature);
    pending_signature.reset();
    if (!signer->verify_next(signature, data_sha256_hex)) return fail(ChunkErrorKind::SignatureMismatch);
    return {};
  }

  // One step of the header phase: nothing when it only read more input, else whether the
  // zero-size frame ended the body.
  Task<std::expected<std::optional<bool>, ChunkError>> header_step() {
    const std::string_view window = unread().substr(0, kMaxFrameHeaderBytes + 2);
    const std::size_t eol = window.find("\r\n");
    if (eol == std::string_view::npos) {
      if (window.size() == kMaxFrameHeaderBytes + 2) co_return fail(ChunkErrorKind::Malformed);
      if (auto more = co_await fill(); !more) co_return std::unexpected(std::move(more.error()));
      co_return std::nullopt;
    }
    pos += eol + 2;
    const auto done = start_frame(window.substr(0, eol));
    if (!done) co_return std::unexpected(done.error());
    co_return *done;
  }

  // Room for `more` bytes of the frame beyond those held, taken a window ahead so that small
  // pieces do not each go to the budget.
  Task<bool> make_room(std::size_t more) {
    if (!budget) co_return true;
    // Asked while holding part of a frame: it goes back now. The ask ends once all room is back.
    if (holder && holder.asked()) co_return false;
    if (!holder) {
      const auto executor = co_await asio::this_coro::executor;
      // Named: GCC 12.
      std::function<void()> on_reclaim = [this] {
        if (asked) asked->cancel();
      };
      MemoryBudget::HolderOptions options;
      options.min_idle = kClientIdle;
      options.client = client;
      options.small_reserve = false;
      holder = budget->register_holder(executor, std::move(on_reclaim), options);
    }
    const std::uint64_t need = frame.size() + more;
    if (need <= frame_room.bytes()) co_return true;
    constexpr std::uint64_t kWindow = std::uint64_t{1} << 20;
    const std::uint64_t frame_size = frame.size() + more + due;
    // A wait for more room while holding part of a frame ends when the budget asks for it back:
    // two frames half held must not wait on each other. So that wait is not one on the server
    // (which is never asked); a frame that holds nothing yet waits like any take of its holder.
    const std::uint64_t want = std::min(frame_size, (need + kWindow - 1) / kWindow * kWindow);
    Task<bool> growing = frame_room ? budget->grow(frame_room, want) : holder.grow(frame_room, want);
    auto grown = co_await (std::move(growing) || reclaimed());
    co_return grown.index() == 0 && std::get<0>(grown);
  }

  Task<Decoded> decode() {
    while (true) {
      switch (phase) {
        case Phase::FrameHeader: {
          auto step = co_await header_step();
          if (!step) co_return std::unexpected(std::move(step.error()));
          if (*step && **step) co_return std::nullopt;
          break;
        }
        case Phase::FrameData: {
          if (unread().empty()) {
            if (auto more = co_await fill(); !more) co_return std::unexpected(std::move(more.error()));
            break;
          }
          const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(due, unread().size()));
          const std::string_view piece = unread().substr(0, take);
          pos += take;
          due -= take;
          if (due == 0) phase = Phase::FrameEnd;
          if (!signer) {
            // Unsigned frames go on as they arrive; the whole input item moves when it is all data.
            if (piece.size() == input.size()) {
              pos = 0;
              co_return std::exchange(input, std::string());
            }
            co_return std::string(piece);
          }
          if (!co_await make_room(piece.size())) co_return fail(ChunkErrorKind::NoRoom);
          frame.append(piece);
          frame_hash->update(piece);
          if (due > 0) break;
          if (auto ok = verify_frame(hex_lower(frame_hash->finish())); !ok)
            co_return std::unexpected(std::move(ok.error()));
          // The frame's room goes when the reader asks for the next piece: it holds the frame until then.
          co_return std::exchange(frame, std::string());
        }
        case Phase::FrameEnd: {
          if (unread().size() < 2) {
            if (auto more = co_await fill(); !more) co_return std::unexpected(std::move(more.error()));
            break;
          }
          if (!unread().starts_with("\r\n")) co_return fail(ChunkErrorKind::Malformed);
          pos += 2;
          phase = Phase::FrameHeader;
          break;
        }
      }
    }
  }
};

DeframeStream::DeframeStream(BoxedStream input, const Authenticated& auth, std::uint64_t decoded_length,
                             std::shared_ptr<MemoryBudget> budget, std::string client)
    : d_(std::make_unique<Decoder>()) {
  d_->upstream = std::move(input);
  d_->budget = std::move(budget);
  d_->client = std::move(client);
  d_->undeclared = decoded_length;
  d_->declared = decoded_length;
  if (auth.payload_hash.kind == PayloadHash::Kind::StreamingSigned) d_->signer.emplace(auth.signing_key, auth.amz_date, auth.scope, auth.seed_signature);
}

DeframeStream::~DeframeStream() = default;

Task<StreamItem> DeframeStream::next() {
  // The reader is done with the frame it was handed.
  d_->frame_room.release();
  if (d_->finished) co_return std::nullopt;
  Decoded item = co_await d_->decode();
  if (!item) {
    d_->finished = true;
    // A failed frame is never yielded: its bytes and their room go now.
    std::string().swap(d_->frame);
    d_->frame_room.release();
    d_->holder.unregister();
    d_->error = std::move(item.error());
    co_return std::unexpected(StreamError{to_string(*d_->error)});
  }
  if (!*item) d_->finished = true;
  co_return std::move(*item);
}

Task<std::expected<void, ChunkError>> DeframeStream::open() {
  while (!d_->finished && d_->phase == Decoder::Phase::FrameHeader) {
    auto step = co_await d_->header_step();
    if (!step) {
      d_->finished = true;
      d_->error = step.error();
      co_return std::unexpected(std::move(step.error()));
    }
    if (!*step) continue;
    if (**step) d_->finished = true;
    break;
  }
  co_return std::expected<void, ChunkError>{};
}

const std::optional<ChunkError>& DeframeStream::error() const { return d_->error; }

std::unique_ptr<DeframeStream> deframe(BoxedStream input, const Authenticated& auth, std::uint64_t decoded_length,
                                       std::shared_ptr<MemoryBudget> budget, std::string client) {
  return std::make_unique<DeframeStream>(std::move(input), auth, decoded_length, std::move(budget),
                                         std::move(client));
}

}  // namespace quorv::proxy

#include "blob/stripe_writer.h"

#include "base/async/stoppable.h"
#include "base/async/strand.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <span>

namespace quorv::gw {

namespace asio = boost::asio;

// One store under way: its stripe's place in the manifest and where its outcome arrives. The
// store task holds it too, so it outlives a writer that gave up.
struct StripeWriter::PendingStore {
  using Outcome = std::expected<std::uint32_t, BlobsError>;
  explicit PendingStore(const asio::any_io_executor& ex) : done(ex, 1) {}
  BlobRef ref;
  asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)> done;
};

namespace {

Task<void> store_stripe(std::shared_ptr<const Blobs> blobs, Uuid id, std::shared_ptr<const ByteBuffer> data,
                        std::shared_ptr<StripeWriter::PendingStore> pending, std::vector<MemoryBudget::Hold> holds,
                        PutTurn turn) {
  auto stored = co_await blobs->put(id, std::move(data), std::move(turn));
  // A majority has the stripe: replicas still receiving it go on under the background budget.
  holds.clear();
  // Capacity 1: never waits, also when nobody collects the outcome any more.
  pending->done.try_send(boost::system::error_code{}, std::move(stored));
}

// Filled bytes go to the hasher in pieces at least this large: smaller ones would be hashed on
// the request's strand, one after the other with reading.
constexpr std::size_t kHashPiece = 1 << 20;

// How far ahead of the bytes received a stripe takes room: what its client sends in about a
// second (kWindowPace), within these bounds. A slow client holds little room it has not filled,
// and it comes to the end of its window often, where it stores what it holds when room runs low
// (charge_stripe): many slow uploads do not keep the budget full while large reads wait.
constexpr std::size_t kRoomWindow = std::size_t{1} << 20;
// A piece stored before its stripe is full is at least this large (the last piece of the body
// aside): each piece is a put to every replica, a read for every later GET and an entry of the
// object's row, which must fit one index log entry.
constexpr std::size_t kLeastPiece = kRoomWindow;
constexpr std::size_t kFirstWindow = 64 * 1024;
constexpr std::chrono::milliseconds kWindowPace{1'000};

// A client's room may be asked back only after it sent nothing for this long: an honest client
// that pauses for a retransmission or a busy moment keeps its upload.
constexpr std::chrono::milliseconds kClientIdle{5'000};
// Bytes that count as the client sending: a trickle of a few bytes does not keep room from others.
constexpr std::size_t kTouchBytes = 64 * 1024;

StripeWriteError write_error(StripeWriteError::Kind kind, std::string message) {
  StripeWriteError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

}  // namespace

StripeWriteError body_read_error(BodyError e) {
  StripeWriteError::Kind kind = StripeWriteError::Kind::Unreadable;
  if (e == BodyError::TooLarge) kind = StripeWriteError::Kind::TooLarge;
  if (e == BodyError::Cut) kind = StripeWriteError::Kind::Busy;
  return write_error(kind, std::string(to_string(e)));
}

StripeWriter::StripeWriter(std::shared_ptr<const Blobs> blobs, InflightBlobs& inflight,
                           std::size_t stripe_size, bool sha256, std::shared_ptr<MemoryBudget> budget,
                           std::string client)
    : blobs_(std::move(blobs)), stripe_size_(stripe_size == 0 ? kStripeSize : stripe_size),
      budget_(std::move(budget)), client_(std::move(client)), registration_(inflight.begin()), want_sha256_(sha256) {}

StripeWriteError StripeWriter::no_room() {
  abandon();
  return write_error(StripeWriteError::Kind::Busy, "no memory for another stripe right now");
}

Task<BodyHasher*> StripeWriter::hasher() {
  if (!hasher_) hasher_.emplace(co_await asio::this_coro::executor, want_sha256_);
  co_return &*hasher_;
}

std::size_t StripeWriter::pace_window(bool whole_rest) {
  if (window_ == 0) window_ = kFirstWindow;
  // A window cut shorter than any pace sets (at the end of the first window's room, of a stripe or
  // of the body) fills in moments from bytes its client sent with the ones before: timed, it would
  // pass for a fast client. The last full window's pace stands.
  if (window_began_ != std::chrono::steady_clock::time_point{} && size_ - window_from_ >= kFirstWindow) {
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - window_began_);
    const std::uint64_t sent = size_ - window_from_;
    // Bytes a pace's time at the rate the last window filled.
    const std::uint64_t pace_us = std::chrono::duration_cast<std::chrono::microseconds>(kWindowPace).count();
    const std::uint64_t at_pace =
        took.count() <= 0 ? kRoomWindow : sent * pace_us / static_cast<std::uint64_t>(took.count());
    window_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(at_pace, kFirstWindow, kRoomWindow));
    window_began_ = {};
  }
  return whole_rest ? kRoomWindow : window_;
}

void StripeWriter::begin_window() {
  window_began_ = std::chrono::steady_clock::now();
  window_from_ = size_;
}

Task<bool> StripeWriter::charge_stripe(std::uint64_t charge, bool slow) {
  if (!budget_ || charge <= charged_) co_return true;
  const std::uint64_t more = charge - charged_;
  std::optional<MemoryBudget::Hold> taken;
  if (charged_ > 0 && filled_ >= kLeastPiece) {
    // A slow client that has filled a piece worth storing stores it rather than use the room
    // large reads need: many slow uploads would otherwise keep the budget full, each read then
    // waiting for them to store what they hold.
    taken = holder_ ? holder_.try_take(more, slow) : budget_->try_take(more, client_);
  } else if (holder_) {
    taken = co_await holder_.take(more);
  } else {
    taken = co_await budget_->take(more, client_);
  }
  if (!taken) co_return false;
  holder_.touch();
  holds_.push_back(std::move(*taken));
  charged_ = charge;
  co_return true;
}

Task<std::expected<void, StripeWriteError>> StripeWriter::start_stripe(std::optional<std::uint64_t> remaining,
                                                                       bool bounded) {
  const std::size_t have = stripe_ ? stripe_->size() : 0;
  if (filled_ < have) co_return std::expected<void, StripeWriteError>{};
  const std::size_t room = stripe_size_ - filled_;
  std::size_t grow;
  if (remaining) {
    // A small object gets a small buffer: sized by what is still to come.
    grow = static_cast<std::size_t>(std::min<std::uint64_t>(room, std::max<std::uint64_t>(*remaining, 1)));
  } else {
    grow = std::min(room, std::max<std::size_t>(have, 256 * 1024));
  }
  // The buffer is sized as for a whole window ahead; the room, by the client's pace (never more
  // than a window ahead of the bytes received). A body whose rest fits a window takes it whole.
  const std::size_t window = pace_window(bounded && grow <= kRoomWindow);
  const bool slow = window < kRoomWindow;
  const std::size_t reach = filled_ + std::min(grow, kRoomWindow);
  const std::size_t whole = bounded ? filled_ + grow : stripe_size_;
  std::size_t want = std::min(reach, filled_ + std::min(grow, window));
  std::size_t capacity = reach;
  std::optional<ByteBuffer> idle;
  bool own_pages = false;
  // A client found slow moves its bytes once, while they are few, into a buffer as large as its
  // piece may grow whose pages are backed as its bytes arrive: a stripe's buffer (reused, or on
  // huge pages) would be backed far beyond the room it holds, and a buffer that grew later would
  // copy a piece's worth into fresh pages. A page's first touch costs far more than its copy (on a
  // virtual machine, a fault of the host's too); many slow uploads that moved their bytes at the
  // same moment would take every worker for a second, and each request they serve would wait.
  const bool found_slow = slow && filled_ >= kFirstWindow && whole > kRoomWindow;
  const bool to_own_pages = found_slow && filled_ < kRoomWindow && !(stripe_ && stripe_->plain());
  if (to_own_pages || !(stripe_ && want <= stripe_->capacity())) {
    if (found_slow) {
      capacity = whole;
      own_pages = true;
    } else if (filled_ >= kRoomWindow) {
      capacity = whole;
    } else if (!slow && BufferPool::shared()->suits(whole) &&
               (idle = BufferPool::shared()->take_idle(whole))) {
      // An idle pooled buffer is already backed by memory: filling it costs nothing new, and
      // saves the copy out of a first window's buffer. Not for a client whose pace is slow or
      // not yet known: it would hold that memory long, beyond its room.
      capacity = idle->capacity();
    } else {
      // Otherwise the first window fills a buffer of its own, sized once: only a client that has
      // sent it gets a whole stripe's buffer. A buffer made anew for each read of the window
      // would cost more page faults than the stripe saves.
      if (bounded) capacity = std::min(whole, kRoomWindow);
    }
  }
  // Until the first window is filled, room stops at its end whatever the buffer.
  if (filled_ < kRoomWindow) want = std::min(want, kRoomWindow);
  if (stripe_ && stripe_->capacity() > capacity) capacity = stripe_->capacity();
  // The buffer is counted as far as the bytes it is to receive (its capacity is never less).
  if (!co_await charge_stripe(want, slow)) {
    // Less than a piece waited for its room in vain: the write is cut, which frees what it holds.
    if (filled_ < kLeastPiece) co_return std::unexpected(no_room());
    // A whole piece is stored now rather than waited on: that frees its room without needing any.
    idle.reset();
    if (auto r = co_await flush(); !r) co_return r;
    co_return co_await start_stripe(remaining, bounded);
  }
  // The client's pace is timed from here: the waits above are the server's.
  begin_window();
  if (stripe_ && want <= stripe_->capacity() && !to_own_pages) {
    stripe_->resize(want);
    co_return std::expected<void, StripeWriteError>{};
  }
  // The filled bytes move to a larger buffer; the old one lives on while pieces of it wait to be
  // hashed.
  auto bigger = std::make_shared<ByteBuffer>(idle        ? std::move(*idle)
                                             : own_pages ? ByteBuffer::take_plain(capacity)
                                                         : ByteBuffer::take(capacity));
  bigger->resize(want);
  if (filled_ > 0) std::memcpy(bigger->data(), stripe_->data(), filled_);
  stripe_ = std::move(bigger);
  co_return std::expected<void, StripeWriteError>{};
}

void StripeWriter::hash_filled(BodyHasher& h, bool all) {
  const std::size_t pending = filled_ - hashed_;
  if (pending == 0 || (!all && pending < kHashPiece)) return;
  h.add(stripe_, std::span<const std::uint8_t>(stripe_->data() + hashed_, pending));
  hashed_ = filled_;
}

Task<void> StripeWriter::follow_client(BodyReader& body) {
  if (!budget_ || holder_) co_return;
  // Named: GCC 12.
  auto executor = co_await asio::this_coro::executor;
  std::function<void()> cut = [&body] { body.cut(); };
  MemoryBudget::HolderOptions options;
  options.min_idle = kClientIdle;
  options.client = client_;
  const auto declared = body.declared_length();
  options.small_reserve = declared && *declared <= MemoryBudget::kSmallBytes;
  holder_ = budget_->register_holder(std::move(executor), std::move(cut), options);
}

void StripeWriter::client_sent(std::size_t n) {
  untouched_ += n;
  if (holder_ && untouched_ >= kTouchBytes) {
    holder_.touch();
    untouched_ = 0;
  }
}

void StripeWriter::abandon() {
  failed_ = true;
  hashed_ = 0;
  registration_.settle();
  manifest_.clear();
  pending_.reset();
  stores_.clear();
  stripe_.reset();
  holds_.clear();
  charged_ = 0;
  holder_.unregister();
  filled_ = 0;
}

Task<std::expected<void, StripeWriteError>> StripeWriter::settle(std::shared_ptr<PendingStore> pending) {
  if (!pending) co_return std::expected<void, StripeWriteError>{};
  auto [ec, stored] = co_await pending->done.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || !stored) {
    abandon();
    co_return std::unexpected(
        write_error(StripeWriteError::Kind::Store, ec ? ec.message() : std::move(stored.error().message)));
  }
  BlobRef ref = pending->ref;
  ref.pg = *stored;
  manifest_.push_back(ref);
  co_return std::expected<void, StripeWriteError>{};
}

Task<std::expected<void, StripeWriteError>> StripeWriter::flush() {
  // Waiting for a store is the server's time: the client's room is not asked back meanwhile, and
  // its idle clock starts again as reading resumes. Nor does it count against the client's pace.
  const auto serving = holder_.server_wait();
  struct PaceClockStops {
    std::chrono::steady_clock::time_point& began;
    const std::chrono::steady_clock::time_point stopped = std::chrono::steady_clock::now();
    ~PaceClockStops() {
      if (began != std::chrono::steady_clock::time_point{}) began += std::chrono::steady_clock::now() - stopped;
    }
  } pace_clock{window_began_};
  BodyHasher* h = co_await hasher();
  hash_filled(*h, true);
  auto stripe = std::exchange(stripe_, nullptr);
  stripe->resize(filled_);
  const std::uint64_t len = filled_;
  filled_ = 0;
  hashed_ = 0;
  charged_ = 0;
  const Uuid id = Uuid::random_v4();
  registration_.add(id);
  auto executor = co_await asio::this_coro::executor;
  PutTurn turn;
  turn.client = client_;
  turn.under_way = pending_ != nullptr || !manifest_.empty();
  turn.sends_outlive_stop = true;
  auto previous = std::exchange(pending_, std::make_shared<PendingStore>(executor));
  pending_->ref.blob = id;
  pending_->ref.len = len;
  // The buffer moves into the store task; the next stripe fills a fresh one meanwhile. On a strand
  // of its own, so the replica sends proceed on other threads while this strand reads the next
  // stripe. A small stripe (a small object) is stored sooner than another thread wakes.
  const bool hand_over = len >= 256 * 1024;
  // A writer that gives up stops its stores: a send still waiting for its turn at a server gives its
  // place back; one under way runs to its end, and its blob is left to maintenance.
  stores_.push_back(async::spawn_stoppable(
      hand_over ? async::fresh_strand(executor) : async::here_or_fresh_strand(executor),
      store_stripe(blobs_, id, std::shared_ptr<const ByteBuffer>(std::move(stripe)), pending_,
                   std::exchange(holds_, {}), std::move(turn))));
  // This store starts before the previous one is waited for, and nothing more is read until that
  // one is done: a write holds two stripes at most, and a body's last stripe is not held back
  // until the one before it is stored.
  if (auto r = co_await settle(std::move(previous)); !r) co_return r;
  stores_.erase(stores_.begin(), stores_.end() - 1);  // only the last one is still running
  // Reading waits for the hash to catch up as well.
  co_await h->drain();
  co_return std::expected<void, StripeWriteError>{};
}

Task<std::expected<void, StripeWriteError>> StripeWriter::append(std::string_view data,
                                                                 std::optional<std::uint64_t> to_come) {
  if (failed_) co_return std::unexpected(write_error(StripeWriteError::Kind::Store, "writer already failed"));
  BodyHasher* h = co_await hasher();
  while (!data.empty()) {
    // Without a hint the stripe at least doubles, so many small pieces are not copied over and over.
    if (auto r = co_await start_stripe(std::max<std::uint64_t>(data.size(), to_come.value_or(filled_)),
                                       to_come.has_value());
        !r) {
      co_return r;
    }
    const std::size_t take = std::min(data.size(), stripe_->size() - filled_);
    std::memcpy(stripe_->data() + filled_, data.data(), take);
    filled_ += take;
    hash_filled(*h, false);
    if (to_come) *to_come -= std::min<std::uint64_t>(*to_come, take);
    size_ += take;
    data.remove_prefix(take);
    if (filled_ == stripe_size_) {
      if (auto r = co_await flush(); !r) co_return r;
    }
  }
  co_return std::expected<void, StripeWriteError>{};
}

Task<std::expected<void, StripeWriteError>> StripeWriter::append_body(BodyReader& body, std::uint64_t limit) {
  if (failed_) co_return std::unexpected(write_error(StripeWriteError::Kind::Store, "writer already failed"));
  BodyHasher* h = co_await hasher();
  const auto declared = body.declared_length();
  std::uint64_t read_here = 0;
  co_await follow_client(body);
  if (declared && *declared > limit - std::min(limit, size_)) {
    abandon();
    co_return std::unexpected(write_error(StripeWriteError::Kind::TooLarge, "request body too large"));
  }
  while (true) {
    // Asking for the end of a body already read whole would grow the stripe (a copy) to learn
    // nothing.
    if (body.finished()) break;
    std::optional<std::uint64_t> remaining;
    if (declared) remaining = *declared > read_here ? *declared - read_here : 0;
    if (auto r = co_await start_stripe(remaining, remaining.has_value()); !r) co_return r;
    const std::size_t old = filled_;
    // Read straight into the stripe's spare room: the body is not copied again.
    auto got = co_await body.read(
        std::span<char>(reinterpret_cast<char*>(stripe_->data() + old), stripe_->size() - old));
    const std::size_t n = got ? *got : 0;
    if (!got) {
      abandon();
      co_return std::unexpected(body_read_error(got.error()));
    }
    if (n == 0) break;
    client_sent(n);
    if (size_ + n > limit) {
      abandon();
      co_return std::unexpected(write_error(StripeWriteError::Kind::TooLarge, "request body too large"));
    }
    size_ += n;
    filled_ += n;
    hash_filled(*h, false);
    read_here += n;
    if (filled_ == stripe_size_) {
      if (auto r = co_await flush(); !r) co_return r;
    }
  }
  // The client has sent all; what it holds now frees itself as the stripes are stored.
  holder_.unregister();
  co_return std::expected<void, StripeWriteError>{};
}

Task<std::expected<StripedData, StripeWriteError>> StripeWriter::finish() {
  if (failed_) co_return std::unexpected(write_error(StripeWriteError::Kind::Store, "writer already failed"));
  holder_.unregister();
  if (filled_ > 0) {
    if (auto r = co_await flush(); !r) co_return std::unexpected(std::move(r.error()));
  }
  if (auto r = co_await settle(std::exchange(pending_, nullptr)); !r) co_return std::unexpected(std::move(r.error()));
  BodyHasher* h = co_await hasher();
  co_await h->drain();
  StripedData out;
  out.manifest = std::move(manifest_);
  out.etag = etag_hex(h->md5());
  if (auto sha = h->sha256()) out.sha256 = hex_lower(*sha);
  out.size = size_;
  out.registration = std::move(registration_);
  failed_ = true;  // spent
  co_return out;
}

Task<std::expected<StripedData, StripeWriteError>> store_bytes(std::shared_ptr<const Blobs> blobs,
                                                               InflightBlobs& inflight, std::string_view data,
                                                               std::size_t stripe_size,
                                                               std::shared_ptr<MemoryBudget> budget,
                                                               std::string client) {
  StripeWriter writer(std::move(blobs), inflight, stripe_size, false, std::move(budget), std::move(client));
  const std::span<const std::uint8_t> whole(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  std::uint64_t to_come = data.size();
  for (const StripeExtent& stripe : stripe_plan(data.size(), stripe_size)) {
    const std::span<const std::uint8_t> bytes = stripe_bytes(whole, stripe);
    const std::string_view piece(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto r = co_await writer.append(piece, to_come); !r) co_return std::unexpected(std::move(r.error()));
    to_come -= bytes.size();
  }
  co_return co_await writer.finish();
}

}  // namespace quorv::gw

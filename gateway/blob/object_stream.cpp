#include "blob/object_stream.h"

#include "base/async/oneshot.h"
#include "base/async/stoppable.h"
#include "base/async/strand.h"
#include "base/async/unless.h"
#include "base/log.h"
#include "gateway/blob/spans.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace quorv::gw {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kTarget = "quorv_s3::handlers";

// The next blob, asked for ahead: begun only, or read whole when it came with room of its own.
struct Ahead {
  std::optional<BlobRead> begun;
  std::expected<std::optional<ByteBuffer>, BlobsError> got;
  MemoryBudget::Hold room;
};

// Whether a blob's read takes a read slot: a small one costs its server little of its rate, and
// many small reads at once are not to queue behind the few slots the large ones share.
bool needs_slot(const BlobRef& ref) { return ref.len > MemoryBudget::kSmallBytes; }

// Where a blob is read from and for whom.
struct ReadFor {
  std::shared_ptr<const Blobs> blobs;
  std::string client;
  bool under_way = false;  // for a download whose client has taken bytes
  bool vouched = true;     // see BlobSlots

  // The read slot of the server asked first; none once the wait was stopped.
  Task<std::optional<BlobSlots::Slot>> slot(const BlobRef& ref) const {
    co_return co_await blobs->read_slots().take(blobs->first_replica(ref.pg), client, under_way, vouched);
  }
};

Task<void> fetch_ahead(ReadFor reader, BlobRef ref, MemoryBudget::Hold room, async::OneshotSender<Ahead> tx) {
  Ahead ahead;
  // Only a read made whole now waits for its slot; one begun only takes it when it is finished.
  std::optional<BlobSlots::Slot> slot;
  if (room && needs_slot(ref)) {
    slot = co_await reader.slot(ref);
    // Stopped while waiting for its turn: nothing was asked.
    if (!slot) co_return;
  }
  auto read = co_await reader.blobs->start_get(ref.pg, ref.blob);
  // A stop that came while the exchange began leaves the blob unread (and its room free).
  if (room && !co_await async::stop_requested()) {
    ahead.got = co_await reader.blobs->finish_get(std::move(read));
    ahead.room = std::move(room);
  } else {
    ahead.begun.emplace(std::move(read));
  }
  slot.reset();
  tx.send(std::move(ahead));
}

// A blob asked for on a strand of its own; the pending answer is collected from `answer`.
// Dropping it ends the exchange, whatever it waits on, and gives its room back.
struct AskedAhead {
  async::OneshotReceiver<Ahead> answer;
  async::StoppableTask task;
};

AskedAhead ask_ahead(const asio::any_io_executor& executor, ReadFor reader, BlobRef ref, MemoryBudget::Hold room) {
  auto [tx, rx] = async::make_oneshot<Ahead>();
  auto task = async::spawn_stoppable(async::fresh_strand(executor),
                                     fetch_ahead(std::move(reader), ref, std::move(room), std::move(tx)));
  return AskedAhead{std::move(rx), std::move(task)};
}

std::vector<BlobSlice> slices_of(const std::vector<BlobRef>& manifest, std::uint64_t size, std::uint64_t start,
                                 std::uint64_t end) {
  std::vector<std::uint64_t> lengths;
  lengths.reserve(manifest.size());
  for (const auto& ref : manifest) lengths.push_back(ref.len);
  return blobs_in_span(lengths, size, start, end);
}

// Bytes written to `client` that its peer has not acknowledged yet.
std::optional<std::uint64_t> unacked_bytes(tcp::socket& client) {
  int queued = 0;
  if (::ioctl(client.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::uint64_t>(queued);
}

// Whether `client` can still carry bytes to its peer (not reset, not closed by us).
bool still_open(tcp::socket& client) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(client.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  return info.tcpi_state == TCP_ESTABLISHED || info.tcpi_state == TCP_CLOSE_WAIT;
}

// How often a stream looks whether its client has taken what it was given: acknowledgements raise
// no event. Soon at first (a reading client drains within a round trip or two), then rarely.
constexpr auto kFirstAckLook = std::chrono::milliseconds(1);
constexpr auto kLastAckLook = std::chrono::milliseconds(100);

constexpr std::string_view kClientTooSlow = "client takes the answer too slowly";
constexpr std::string_view kClientGone = "the client went away";

// A real part of a blob: what a client's TCP cannot acknowledge unless its application reads (a
// default receive buffer is 128 KiB, and grows only as the application reads), and little
// enough to be taken within a millisecond by a client that reads at full speed, so that its next
// blob, whose read takes several times longer than sending it, is under way early.
constexpr std::uint64_t kRealPartBytes = 1 << 20;

// Bytes of a dropped blob kept to learn when its client drains: few enough that a stalled reader
// holds next to nothing, enough for one small write to prove the client is taking bytes again.
constexpr std::size_t kTailBytes = 16 * 1024;

// The body of a GET, written by the connection through send_to: one blob in memory at a time (and
// the next one read ahead while room is free), under its room in the budget, written with
// write_some so that what the client took is known. What it took, for the blob servers, is what
// its TCP acknowledged, which no socket buffer on this side can fake; it is looked at only while
// a blob read waits on it, so a stream whose next blob is asked for pays nothing per write.
// The stream is a holder of the budget: when its client has taken nothing for a while and others
// wait for room, it drops its blob (keeping a small tail) and reads the blob again, from where the
// client got to, only once the client's TCP has acknowledged everything it was sent, the tail
// included: its socket buffers may hold megabytes that a re-read would only add to. All of it
// runs on the connection's strand.
class ObjectBody final : public BodySource {
 public:
  ObjectBody(std::shared_ptr<const Blobs> blobs, std::vector<BlobRef> manifest, std::vector<BlobSlice> slices,
             std::shared_ptr<MemoryBudget> budget, std::function<Task<void>()> client_gone, std::string client)
      : blobs_(std::move(blobs)), manifest_(std::move(manifest)), slices_(std::move(slices)),
        budget_(std::move(budget)), client_gone_(std::move(client_gone)), client_(std::move(client)) {}
  ~ObjectBody() override { holder_.unregister(); }

  // Registers with the budget and takes room for the first blob; false without room in time.
  Task<bool> start() {
    executor_ = co_await asio::this_coro::executor;
    if (!budget_ || slices_.empty()) co_return true;
    MemoryBudget::HolderOptions options;
    options.client = client_;
    holder_ = budget_->register_holder(executor_, [this] { on_reclaim(); }, options);
    co_return co_await take_slot_first() && co_await take_room();
  }

  Task<std::expected<BodyPiece, std::string>> next() override {
    if (auto failed = co_await load(); failed) co_return std::unexpected(std::move(*failed));
    if (done()) co_return BodyPiece{};
    const auto rest = piece_.subspan(offset_);
    const std::size_t n = std::min(rest.size(), kStreamPieceBytes);
    auto piece = BodyPiece::of(std::string(reinterpret_cast<const char*>(rest.data()), n));
    // Asked before the piece is let go: a piece that ends its blob still lets the next be read ahead.
    maybe_ask_next(n);
    advance(n);
    co_return piece;
  }

  // Loads the blob send_to writes from, unless the kept tail goes first or the client has yet to
  // take what it was given (send_to waits for that, on the client's time).
  Task<std::optional<std::string>> prepare_send() override {
    if (!loaded_ && (!tail_.empty() || acked_ < gate_)) co_return std::nullopt;
    co_return co_await load();
  }

  bool sends_to_socket() const override { return true; }
  bool sends_at_client_pace() const override { return true; }

  Task<std::expected<std::uint64_t, std::string>> send_to(tcp::socket& client, std::uint64_t max,
                                                          std::chrono::steady_clock::duration timeout) override {
    socket_seen_ = true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (done() || max == 0) co_return 0;
      // Dropped for an idle client: the kept tail goes first, with no room held.
      const bool from_tail = !loaded_ && !tail_.empty();
      if (!from_tail && acked_ < gate_) {
        // The blob is read (again) only for a client that has taken what it was given. The read
        // itself is the server's time: next() does it, untimed, and ends if the client goes.
        wary_ = true;
        if (auto failed = co_await wait_taken(client, deadline); failed) co_return std::unexpected(*failed);
        co_return 0;
      }
      if (!from_tail) {
        if (auto failed = co_await load(); failed) co_return std::unexpected(std::move(*failed));
        if (done()) co_return 0;
      }
      std::span<const std::uint8_t> out =
          from_tail ? std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(tail_.data()), tail_.size())
                    : piece_.subspan(offset_);
      out = out.first(std::min<std::uint64_t>(out.size(), max));
      auto moved = co_await write_some(client, out, deadline);
      if (!moved) co_return std::unexpected(std::move(moved.error()));
      if (*moved > 0) {
        holder_.touch();
        const std::size_t was = index_;
        advance(*moved);
        // Acknowledgements are looked at only while a blob read waits for them, and as a blob
        // has gone out, for the address's read credit.
        if (acked_ < gate_ || wants_next() || index_ != was) {
          note_taken(client);
          maybe_ask_next();
        }
      }
      if (reclaim_) drop();
      if (*moved > 0) co_return *moved;
    }
  }

 private:
  bool done() const { return index_ >= slices_.size(); }

  // The room of one blob, taken as the client's turn comes; false without it in time or once the
  // client has gone, which also takes it out of the queue. The room of the blob before, kept for
  // it, is traded in.
  Task<bool> take_room() {
    const std::uint64_t bytes = buffer_footprint(manifest_[slices_[index_].index].len);
    revouch();
    auto taking = holder_.take(bytes, std::move(spare_));  // named: GCC 12
    auto taken = co_await take_unless_gone(std::move(taking), client_gone_);
    if (!taken) co_return false;
    room_ = std::move(*taken);
    co_return true;
  }

  // An unvouched stream takes its blob's read slot before its room: its slot waits behind every
  // vouched read, and holding no room meanwhile it keeps none from others (its room wait, behind
  // theirs, holds only its own kind of slot). False when no slot came within the budget's wait
  // or the client went. Vouched streams take room first, as a slot held while waiting for room
  // would idle a server that others wait for.
  Task<bool> take_slot_first() {
    const BlobRef& ref = manifest_[slices_[index_].index];
    if (slot_ || !needs_slot(ref) || vouched()) co_return true;
    spare_.release();
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(executor_, budget_ ? budget_->max_wait() : MemoryBudget::kDefaultWait);
    const ReadFor reading = reader();  // outlives the wait, which refers to it
    auto slotting = reading.slot(ref);  // named: GCC 12
    if (!client_gone_) {
      auto first = co_await (std::move(slotting) || deadline.async_wait(asio::use_awaitable));
      if (first.index() == 0) slot_ = std::move(std::get<0>(first));
    } else {
      auto gone = client_gone_();
      auto first = co_await (std::move(slotting) || deadline.async_wait(asio::use_awaitable) || std::move(gone));
      if (first.index() == 0) slot_ = std::move(std::get<0>(first));
    }
    co_return slot_.has_value();
  }

  // Reads the blob of the current slice, under its room; the error text that ends the body. A
  // blob read again whose rest the kept tail turned out to hold is passed over.
  Task<std::optional<std::string>> load() {
    // The client has taken all it was given: the time spent loading (room, a blob read) is the
    // server's, and its room is not asked back meanwhile.
    const auto serving = holder_.server_wait();
    while (!loaded_ && !done()) {
      loading_ = true;
      auto failed = co_await read_blob();
      loading_ = false;
      if (failed) co_return failed;
      if (offset_ == piece_.size()) advance(0);
    }
    co_return std::nullopt;
  }

  Task<std::optional<std::string>> read_blob() {
    const BlobRef& ref = manifest_[slices_[index_].index];
    std::optional<BlobRead> read;
    std::optional<std::expected<std::optional<ByteBuffer>, BlobsError>> read_ahead;
    if (ahead_) {
      auto asked = co_await ahead_->answer.async_receive(asio::use_awaitable);
      ahead_.reset();
      if (asked && asked->room) {
        room_ = std::move(asked->room);
        spare_.release();
        read_ahead.emplace(std::move(asked->got));
      } else if (asked && asked->begun) {
        read.emplace(std::move(*asked->begun));
      }
    }
    if (!read_ahead && budget_ && !room_) {
      if (!co_await take_slot_first()) co_return std::string(kObjectDataNoRoom);
      if (!co_await take_room()) co_return std::string(kObjectDataNoRoom);
    }
    std::optional<BlobSlots::Slot> slot = std::exchange(slot_, std::nullopt);
    if (!read_ahead && !slot && needs_slot(ref)) {
      slot = co_await reader().slot(ref);
      if (!slot) co_return std::string(kObjectDataUnreadable);
    }
    if (!read_ahead && !read) read.emplace(co_await blobs_->start_get(ref.pg, ref.blob));
    ask_next_on_credit();
    // Not a conditional expression: GCC 12 mishandles co_await in one.
    std::expected<std::optional<ByteBuffer>, BlobsError> got;
    if (read_ahead) {
      got = std::move(*read_ahead);
    } else if (wary_ && client_gone_) {
      auto fetched = co_await finish_unless_gone(std::move(*read));
      if (!fetched) co_return std::string(kClientGone);
      got = std::move(*fetched);
    } else {
      got = co_await blobs_->finish_get(std::move(*read));
    }
    slot.reset();
    wary_ = false;
    holder_.touch();
    if (!got) {
      // A read cut because the body's reader stopped is no failure of the blob servers.
      if (!co_await async::stop_requested()) log::error(kTarget, "blob get failed", {{"error", got.error().message}});
      co_return std::string(kObjectDataUnreadable);
    }
    if (!*got) co_return std::string(kObjectDataMissing);
    blob_ = std::move(**got);
    piece_ = slice_piece(blob_.span(), slices_[index_]);
    if (offset_ > piece_.size()) co_return std::string(kObjectDataUnreadable);
    loaded_ = true;
    tail_.clear();
    maybe_ask_next();
    co_return std::nullopt;
  }

  // The blob's answer; none once the client has gone, which ends the read at once. Only a stream
  // whose client has stopped before watches for it: the race costs every read it guards.
  Task<std::optional<std::expected<std::optional<ByteBuffer>, BlobsError>>> finish_unless_gone(BlobRead read) {
    auto finishing = blobs_->finish_get(std::move(read));  // named: GCC 12
    co_return co_await async::unless(std::move(finishing), client_gone_);
  }

  ReadFor reader() const { return ReadFor{blobs_, client_, reads_ || handed_ > 0, vouched()}; }

  // Whether the client has earned its room and reads: it has taken a real part of what it was
  // given, or its address's clients have taken enough to pay for the current blob (ReadCredit).
  // Clients that leave their answers untaken then use only room and read slots nobody else wants.
  bool vouched() const {
    if (client_.empty() || reads_ || acked_ >= kRealPartBytes || done()) return true;
    return blobs_->read_credit().vouches(client_, manifest_[slices_[index_].index].len);
  }

  // Tells the budget, for the asks of the stream's room and its next take.
  void revouch() { holder_.vouch(vouched()); }

  // Whether a next blob is still to be asked for ahead of this one.
  bool wants_next() const { return loaded_ && !ahead_ && !reclaim_ && index_ + 1 < slices_.size(); }

  // Where in the body the client must have got to before the blob after the current one is read,
  // ahead or not. Until it has taken a whole blob's worth, a real part of the current one: a
  // client that stops there has cost the blob servers one blob more than it took. One that has
  // taken every blob before this one, a blob's worth at least, has shown that it reads: from then
  // on (until its room is asked back) each next blob is asked for as soon as the one before is
  // in, so that its read, which takes longer than sending a blob, never holds the client up.
  std::uint64_t next_read_at() const {
    if (reads_) return 0;
    const std::uint64_t began = handed_ - offset_;
    return began >= piece_.size() ? began : began + std::min<std::uint64_t>(piece_.size() / 2, kRealPartBytes);
  }

  // Asks for the next blob once the client has got far enough (next_read_at), so that its
  // connection and the server's answer overlap this transfer. While nobody waits for memory and
  // there is room for it, it is read whole; a stream then holds two blobs, and gives both back
  // when asked. `handing`: bytes of a piece being handed out by next().
  void maybe_ask_next(std::uint64_t handing = 0) {
    if (!wants_next()) return;
    // Pulled piece by piece (no socket to ask), a piece asked for is a piece taken.
    const std::uint64_t taken = socket_seen_ ? acked_ : handed_ + handing;
    if (taken < next_read_at()) return;
    reads_ = reads_ || handed_ - offset_ >= piece_.size();
    ask_next();
  }

  // A client not yet shown to read may have its next blob asked for as this one is read, on its
  // address's credit (ReadCredit): a download from an address whose clients read keeps full speed
  // from its first blob, while readers that take nothing cost one blob each.
  void ask_next_on_credit() {
    if (reads_ || wary_ || ahead_ || reclaim_ || index_ + 1 >= slices_.size()) return;
    if (!blobs_->read_credit().spend(client_, manifest_[slices_[index_ + 1].index].len)) return;
    revouch();
    ask_next();
  }

  void ask_next() {
    const BlobRef& next = manifest_[slices_[index_ + 1].index];
    MemoryBudget::Hold room;
    if (budget_ && !budget_->pressed()) {
      if (auto taken = holder_.try_take(buffer_footprint(next.len))) room = std::move(*taken);
    }
    ahead_.emplace(ask_ahead(executor_, reader(), next, std::move(room)));
  }

  // What the client's TCP has acknowledged of the body, as far as the socket tells. Bytes the
  // server wrote itself (the head, a first piece) may still be unacknowledged, so this errs low.
  void note_taken(tcp::socket& client) {
    const auto unacked = unacked_bytes(client);
    const bool was_real = acked_ >= kRealPartBytes;
    if (unacked && handed_ > *unacked) acked_ = std::max(acked_, handed_ - *unacked);
    if (!was_real && acked_ >= kRealPartBytes) revouch();
    blobs_->read_credit().earn(client_, acked_ - credited_);
    credited_ = acked_;
  }

  // Waits until the client has acknowledged the body up to the gate; the error text once it is
  // gone or the deadline passes first.
  Task<std::optional<std::string>> wait_taken(tcp::socket& client, std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer look(executor_);
    std::chrono::steady_clock::duration pause = kFirstAckLook;
    for (;;) {
      if (!still_open(client)) co_return std::string(kClientGone);
      const std::uint64_t before = acked_;
      note_taken(client);
      if (acked_ > before) holder_.touch();
      if (acked_ >= gate_) co_return std::nullopt;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) co_return std::string(kClientTooSlow);
      look.expires_after(std::min(pause, deadline - now));
      if (auto [ec] = co_await look.async_wait(asio::as_tuple(asio::use_awaitable)); ec) {
        co_return std::string(kClientGone);
      }
      pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLastAckLook);
    }
  }

  // Waits until the client takes some of `out`, the deadline passes (an error) or the budget asks
  // for the room back (0).
  Task<std::expected<std::uint64_t, std::string>> write_some(tcp::socket& client, std::span<const std::uint8_t> out,
                                                            std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer wake(executor_, deadline);
    wake_ = &wake;
    if (reclaim_) wake.expires_at(asio::steady_timer::time_point::min());
    auto [order, write_ec, n, wake_ec] =
        co_await asio::experimental::make_parallel_group(client.async_write_some(asio::buffer(out.data(), out.size()), asio::deferred),
                                                         wake.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    wake_ = nullptr;
    if (n > 0) co_return n;
    if (write_ec && write_ec != asio::error::operation_aborted) co_return std::unexpected(write_ec.message());
    if (!wake_ec && !reclaim_) co_return std::unexpected(std::string(kClientTooSlow));
    if (write_ec && !reclaim_) co_return std::unexpected(write_ec.message());
    co_return 0;
  }

  void advance(std::uint64_t n) {
    offset_ += n;
    handed_ += n;
    if (!loaded_) {
      // Sent from the kept tail: a tail that held the rest of its blob moves the stream on.
      tail_.erase(0, n);
      if (tail_.empty() && tail_ends_slice_) next_slice();
      return;
    }
    if (offset_ < piece_.size()) return;
    // This blob has gone out: its buffer goes, and its room goes back as the next one is taken,
    // so that a stream never holds more than one, and waiters get their turn in between. Asked
    // for ahead, the next one's load begins now, and the room is traded in for it (take_room):
    // a reading client does not lose it to whoever waits first. Not asked for ahead, the next one
    // is read once the client has got as far as a read ahead needs.
    if (ahead_) {
      spare_ = std::move(room_);
    } else {
      gate_ = std::max(gate_, next_read_at());
    }
    release_blob();
    next_slice();
  }

  void next_slice() {
    ++index_;
    offset_ = 0;
    tail_.clear();
    tail_ends_slice_ = false;
  }

  void release_blob() {
    blob_ = ByteBuffer{};
    piece_ = {};
    loaded_ = false;
    room_.release();
  }

  // Gives the room back, keeping the tail that tells when the client drains. The blob is read
  // again only once the client has taken all it was sent and that tail as well.
  void drop() {
    reclaim_ = false;
    reads_ = false;  // a client asked for its room shows again that it reads
    ahead_.reset();
    spare_.release();
    if (!loaded_) {
      room_.release();
      return;
    }
    const auto rest = piece_.subspan(offset_);
    tail_.assign(reinterpret_cast<const char*>(rest.data()), std::min(rest.size(), kTailBytes));
    tail_ends_slice_ = tail_.size() == rest.size();
    gate_ = std::max(gate_, handed_ + tail_.size());
    wary_ = true;
    release_blob();
  }

  void on_reclaim() {
    reclaim_ = true;
    // A write waiting on the client ends at once; otherwise the room goes back after the step
    // under way (a blob being read), or now when nothing is under way.
    if (wake_) {
      wake_->cancel();
    } else if (!loading_) {
      drop();
    }
  }

  std::shared_ptr<const Blobs> blobs_;
  std::vector<BlobRef> manifest_;
  std::vector<BlobSlice> slices_;
  std::shared_ptr<MemoryBudget> budget_;
  std::function<Task<void>()> client_gone_;
  std::string client_;  // whose share of the budget its room counts against
  asio::any_io_executor executor_;
  MemoryBudget::Holder holder_;
  MemoryBudget::Hold room_;
  MemoryBudget::Hold spare_;  // the room of the blob just sent, kept for the next one's take
  std::optional<BlobSlots::Slot> slot_;  // taken before the room (take_slot_first)
  std::size_t index_ = 0;     // the slice being sent
  std::uint64_t offset_ = 0;  // of it, the bytes handed to the client
  std::uint64_t handed_ = 0;  // of the whole body, the bytes handed to the client
  std::uint64_t acked_ = 0;   // of those, the bytes its TCP acknowledged, as far as looked at
  std::uint64_t credited_ = 0;  // of those, the bytes earned as read credit
  std::uint64_t gate_ = 0;    // no blob is read for the socket before the client acknowledged this much
  bool socket_seen_ = false;  // send_to has run: acknowledgements come from the socket
  bool reads_ = false;        // the client has shown that it reads (next_read_at)
  ByteBuffer blob_;
  std::span<const std::uint8_t> piece_;  // the slice's bytes in blob_
  bool loaded_ = false;
  std::string tail_;
  bool tail_ends_slice_ = false;  // the tail holds the rest of its slice
  std::optional<AskedAhead> ahead_;
  asio::steady_timer* wake_ = nullptr;  // the wait of the write under way
  bool reclaim_ = false;
  bool wary_ = false;  // the client stopped before: the next blob read ends if it goes
  bool loading_ = false;  // load() is under way: the blob cannot be dropped before it ends
};

}  // namespace

Task<std::expected<std::shared_ptr<BodySource>, StreamBusy>> stream_object(
    std::shared_ptr<const Blobs> blobs, std::vector<BlobRef> manifest, std::uint64_t size, std::uint64_t start,
    std::uint64_t end, std::shared_ptr<MemoryBudget> budget, std::function<Task<void>()> client_gone,
    std::string client) {
  std::vector<BlobSlice> slices = slices_of(manifest, size, start, end);
  auto body = std::make_shared<ObjectBody>(std::move(blobs), std::move(manifest), std::move(slices), std::move(budget),
                                           std::move(client_gone), std::move(client));
  if (!co_await body->start()) co_return std::unexpected(StreamBusy{});
  co_return std::shared_ptr<BodySource>(std::move(body));
}

}  // namespace quorv::gw

#include "blob/object_stream.h"

#include "base/async/oneshot.h"
#include "base/async/stoppable.h"
#include "base/async/strand.h"
#include "base/log.h"
#include "gateway/blob/spans.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quorv::gw {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "quorv_s3::handlers";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kSmallReadBytes = 256 * 1024;

// A piece of data, a failure that ends the body, or (empty data) the end.
using Item = std::expected<BodyPiece, std::string>;
using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code, Item)>;

class QueueBody final : public BodySource {
 public:
  QueueBody(std::shared_ptr<Queue> queue, async::StoppableTask task)
      : queue_(std::move(queue)), task_(std::move(task)) {}
  // The client went away: the task ends wherever it waits (a hand-over, a blob server, the blob
  // asked for ahead), and with it every blob connection and buffer it held.
  ~QueueBody() override {
    queue_->close();
    task_.stop();
  }

  Task<std::expected<BodyPiece, std::string>> next() override {
    if (done_) co_return BodyPiece{};
    auto [ec, item] = co_await queue_->async_receive(kTuple);
    if (ec) {
      done_ = true;
      co_return BodyPiece{};
    }
    if (!item || item->empty()) done_ = true;
    co_return std::move(item);
  }

 private:
  std::shared_ptr<Queue> queue_;
  async::StoppableTask task_;
  bool done_ = false;
};

Task<bool> hand_over(Queue& queue, Item item) {
  auto [ec] = co_await queue.async_send(boost::system::error_code{}, std::move(item), kTuple);
  co_return !ec;
}

Task<void> fetch_ahead(std::shared_ptr<const Blobs> blobs, BlobRef ref, async::OneshotSender<BlobRead> tx) {
  tx.send(co_await blobs->start_get(ref.pg, ref.blob));
}

// A blob asked for on a strand of its own; the pending answer is collected from `answer`.
// Dropping it ends the exchange, whatever it waits on.
struct AskedAhead {
  async::OneshotReceiver<BlobRead> answer;
  async::StoppableTask task;
};

AskedAhead ask_ahead(const asio::any_io_executor& executor, std::shared_ptr<const Blobs> blobs, BlobRef ref) {
  auto [tx, rx] = async::make_oneshot<BlobRead>();
  auto task = async::spawn_stoppable(async::fresh_strand(executor), fetch_ahead(std::move(blobs), ref, std::move(tx)));
  return AskedAhead{std::move(rx), std::move(task)};
}

// A fetched blob and its room in the budget, freed together once its last piece is written.
struct HeldBlob {
  ByteBuffer data;
  MemoryBudget::Hold room;
};

// Outside the coroutine, for GCC 12.
std::shared_ptr<const HeldBlob> held_blob(ByteBuffer data, MemoryBudget::Hold room) {
  return std::make_shared<const HeldBlob>(HeldBlob{std::move(data), std::move(room)});
}

std::vector<BlobSlice> slices_of(const std::vector<BlobRef>& manifest, std::uint64_t size, std::uint64_t start,
                                 std::uint64_t end) {
  std::vector<std::uint64_t> lengths;
  lengths.reserve(manifest.size());
  for (const auto& ref : manifest) lengths.push_back(ref.len);
  return blobs_in_span(lengths, size, start, end);
}

// Runs stoppable: every wait may end early because the body was dropped, and is followed by a
// check of that before the next one. `first_room` is the room of the first blob, taken already.
Task<void> stream_task(std::shared_ptr<Queue> queue, std::shared_ptr<const Blobs> blobs,
                       std::vector<BlobRef> manifest, std::vector<BlobSlice> slices,
                       std::shared_ptr<MemoryBudget> budget, MemoryBudget::Hold first_room) {
  std::optional<AskedAhead> next;
  const auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const BlobRef& ref = manifest[slices[i].index];
    const BlobSlice& slice = slices[i];
    std::optional<BlobRead> current;
    if (next) {
      auto asked = co_await next->answer.async_receive(asio::use_awaitable);
      next.reset();
      if (asked) current.emplace(std::move(*asked));
    }
    if (co_await async::stop_requested()) co_return;
    if (!current) current.emplace(co_await blobs->start_get(ref.pg, ref.blob));
    if (co_await async::stop_requested()) co_return;
    // Room for the blob before it is read; the pieces of the one before may still be going out,
    // and free their room as the client takes them, whatever this wait does.
    MemoryBudget::Hold room = i == 0 ? std::move(first_room) : MemoryBudget::Hold{};
    if (budget && !room) {
      auto taken = co_await budget->take(buffer_footprint(ref.len));
      if (co_await async::stop_requested()) co_return;
      if (!taken) {
        next.reset();
        co_await hand_over(*queue, std::unexpected(std::string(kObjectDataNoRoom)));
        co_return;
      }
      room = std::move(*taken);
    }
    // The next blob is asked for while this one is read: its connection and the server's first
    // answer overlap this transfer, while only this blob is read into memory.
    if (i + 1 < slices.size()) next.emplace(ask_ahead(executor, blobs, manifest[slices[i + 1].index]));
    auto got = co_await blobs->finish_get(std::move(*current));
    // The client left: not a failed read.
    if (co_await async::stop_requested()) co_return;
    if (!got) {
      log::error(kTarget, "blob get failed", {{"error", got.error().message}});
      co_await hand_over(*queue, std::unexpected(std::string(kObjectDataUnreadable)));
      co_return;
    }
    if (!*got) {
      co_await hand_over(*queue, std::unexpected(std::string(kObjectDataMissing)));
      co_return;
    }
    // The pieces are views of the fetched blob, which lives until the last of them is written:
    // nothing is copied, and the queue holds at most one blob's worth.
    auto blob = held_blob(std::move(**got), std::move(room));
    auto piece = slice_piece(blob->data.span(), slice);
    while (!piece.empty()) {
      const std::size_t n = std::min(piece.size(), kStreamChunkBytes);
      BodyPiece out{blob, std::string_view(reinterpret_cast<const char*>(piece.data()), n)};
      piece = piece.subspan(n);
      if (!co_await hand_over(*queue, std::move(out))) co_return;
    }
  }
  co_await hand_over(*queue, BodyPiece{});
}

}  // namespace

Task<std::expected<std::shared_ptr<BodySource>, StreamBusy>> stream_object(
    std::shared_ptr<const Blobs> blobs, std::vector<BlobRef> manifest, std::uint64_t size, std::uint64_t start,
    std::uint64_t end, std::shared_ptr<MemoryBudget> budget) {
  std::vector<BlobSlice> slices = slices_of(manifest, size, start, end);
  MemoryBudget::Hold first_room;
  if (budget && !slices.empty()) {
    auto taken = co_await budget->take(buffer_footprint(manifest[slices.front().index].len));
    if (!taken) co_return std::unexpected(StreamBusy{});
    first_room = std::move(*taken);
  }
  auto executor = co_await asio::this_coro::executor;
  auto queue = std::make_shared<Queue>(executor, kStreamQueueChunks);
  // The fetches run on a strand of their own: the next blob arrives on another thread while the
  // connection writes out the one before. A small read is one blob with nothing to overlap, done
  // sooner than another thread wakes.
  const bool hand_over = end - std::min(start, end) >= kSmallReadBytes;
  auto task = async::spawn_stoppable(hand_over ? async::fresh_strand(executor) : async::here_or_fresh_strand(executor),
                                     stream_task(queue, std::move(blobs), std::move(manifest), std::move(slices),
                                                 std::move(budget), std::move(first_room)));
  co_return std::shared_ptr<BodySource>(std::make_shared<QueueBody>(std::move(queue), std::move(task)));
}

}  // namespace quorv::gw

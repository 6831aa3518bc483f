#include "gateway/object_stream.h"

#include "base/async/strand.h"
#include "base/async/strand.h"
#include "base/log.h"
#include "gateway/object_read.h"
#include "gateway/range.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <expected>
#include <string>
#include <vector>

namespace quorv::gw {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "quorv_s3::handlers";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A piece of data, a failure that ends the body, or (empty data) the end.
using Item = std::expected<std::string, std::string>;
using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code, Item)>;

class QueueBody final : public BodySource {
 public:
  explicit QueueBody(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  // The client went away: the task's next hand-over fails and it stops.
  ~QueueBody() override { queue_->close(); }

  Task<std::expected<std::string, std::string>> next() override {
    if (done_) co_return std::string{};
    auto [ec, item] = co_await queue_->async_receive(kTuple);
    if (ec) {
      done_ = true;
      co_return std::string{};
    }
    if (!item || item->empty()) done_ = true;
    co_return std::move(item);
  }

 private:
  std::shared_ptr<Queue> queue_;
  bool done_ = false;
};

Task<bool> hand_over(Queue& queue, Item item) {
  auto [ec] = co_await queue.async_send(boost::system::error_code{}, std::move(item), kTuple);
  co_return !ec;
}

Task<void> stream_task(std::shared_ptr<Queue> queue, std::shared_ptr<const Blobs> blobs,
                       std::vector<BlobRef> manifest, std::uint64_t size, std::uint64_t start,
                       std::uint64_t end) {
  std::vector<std::uint64_t> lengths;
  lengths.reserve(manifest.size());
  for (const auto& ref : manifest) lengths.push_back(ref.len);
  for (const BlobSlice& slice : blobs_in_span(lengths, size, start, end)) {
    const BlobRef& ref = manifest[slice.index];
    auto got = co_await blobs->get(ref.pg, ref.blob);
    if (!got) {
      log::error(kTarget, "blob get failed", {{"error", got.error().message}});
      co_await hand_over(*queue, std::unexpected(std::string(kObjectDataUnreadable)));
      co_return;
    }
    if (!*got) {
      co_await hand_over(*queue, std::unexpected(std::string(kObjectDataMissing)));
      co_return;
    }
    auto piece = slice_piece(**got, slice);
    // Pieces of 1 MiB: the queue then holds 4 MiB, and the blob being read is the larger part
    // of what a stream keeps in memory.
    while (!piece.empty()) {
      const std::size_t n = std::min(piece.size(), kStreamChunkBytes);
      std::string chunk(reinterpret_cast<const char*>(piece.data()), n);
      piece = piece.subspan(n);
      if (!co_await hand_over(*queue, std::move(chunk))) co_return;
    }
  }
  co_await hand_over(*queue, std::string{});
}

}  // namespace

Task<std::shared_ptr<BodySource>> stream_object(std::shared_ptr<const Blobs> blobs, const S3Object& object,
                                                std::uint64_t start, std::uint64_t end) {
  auto executor = co_await asio::this_coro::executor;
  auto queue = std::make_shared<Queue>(executor, kStreamQueueChunks);
  const std::uint64_t size = object.size < 0 ? 0 : static_cast<std::uint64_t>(object.size);
  // The fetches run on a strand of their own: the next blob arrives on another thread while the
  // connection writes out the one before.
  asio::co_spawn(async::fresh_strand(executor), stream_task(queue, std::move(blobs), object.manifest(), size, start, end),
                 asio::detached);
  co_return std::make_shared<QueueBody>(std::move(queue));
}

}  // namespace quorv::gw

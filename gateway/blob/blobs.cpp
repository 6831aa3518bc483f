#include "gateway/blob/blobs.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>

#include "base/async/stoppable.h"
#include "base/async/strand.h"
#include "base/checksum.h"
#include "base/log.h"
#include "base/text_list.h"

namespace quorv::gw {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "quorv_s3::blobs";
constexpr std::size_t kHandOverBytes = 256 * 1024;

using Reply = std::string;  // empty: stored; else "{addr}: {error}"
using ReplyQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, Reply)>;

// Shared by a put and its replica sends: the last of them to finish frees the blob and gives its
// background room back.
struct Sends {
  std::shared_ptr<const ByteBuffer> data;
  std::uint32_t crc = 0;
  std::optional<BackgroundBudget::Hold> background;  // set by the put when it returns early
};

// Where a replica's send stands: a put stopped with its sends under way gives up only those still
// waiting for their turn. Decided once, by whichever of the send and the put comes first.
enum class SendPhase : std::uint8_t { Waiting, Sending, GivenUp };
using SendPhases = std::vector<std::shared_ptr<std::atomic<SendPhase>>>;

Task<void> send_to_replica(std::string addr, blobwire::ClientLimits limits, std::shared_ptr<Sends> sends,
                           std::shared_ptr<ReplyQueue> queue, std::uint32_t pg, Uuid blob, std::uint64_t epoch,
                           std::shared_ptr<BlobSlots> slots, PutTurn turn,
                           std::shared_ptr<std::atomic<SendPhase>> phase) {
  // Held to the end of the send, also when it goes on in the background.
  auto slot = co_await slots->take(addr, std::move(turn.client), turn.under_way);
  auto waiting = SendPhase::Waiting;
  // A slot granted to a send given up meanwhile goes straight back.
  if (!slot || !phase->compare_exchange_strong(waiting, SendPhase::Sending)) {
    // One slot per replica: never waits, also once the put has returned.
    queue->try_send(boost::system::error_code{}, fmt::format("{}: put stopped before its turn", addr));
    co_return;
  }
  const blobwire::BlobClient client(std::move(addr), limits);
  auto r = co_await client.put(pg, blob, sends->data->span(), epoch, sends->crc);
  queue->try_send(boost::system::error_code{}, r ? Reply{} : fmt::format("{}: {}", client.address(), r.error().message()));
}

}  // namespace

std::uint32_t Blobs::pg_of(const Uuid& blob, std::uint32_t pg_count) {
  if (pg_count <= 1) return 0;
  std::uint64_t r = 0;
  for (std::uint8_t b : blob.bytes) r = (r * 256 + b) % pg_count;
  return static_cast<std::uint32_t>(r);
}

Task<std::expected<std::uint32_t, BlobsError>> Blobs::put(Uuid blob, std::shared_ptr<const ByteBuffer> shared,
                                                          PutTurn turn) const {
  const auto snapshot = placement_.current();
  const std::uint32_t pg = pg_of(blob, snapshot->pg_count);
  const std::uint64_t epoch = pg < snapshot->epochs.size() ? snapshot->epochs[pg] : 0;
  if (pg >= snapshot->replicas.size() || snapshot->replicas[pg].empty())
    co_return std::unexpected(BlobsError{fmt::format("pg {} has no placement yet (cplane has not placed it)", pg), {}});
  // The snapshot is held to the end, so its list is read in place.
  const std::vector<std::string>& replicas = snapshot->replicas[pg];
  const std::size_t n = replicas.size();
  const std::size_t quorum = n / 2 + 1;

  // Every replica task reads the same immutable buffer; it lives until the last task ends.
  auto sends = std::make_shared<Sends>();
  sends->crc = crc32c(shared->span());
  sends->data = std::move(shared);
  const auto executor = co_await asio::this_coro::executor;
  auto queue = std::make_shared<ReplyQueue>(executor, n);
  // Dropping a handle stops its send: those still running when the put returns without
  // background room end with it.
  std::vector<async::StoppableTask> tasks;
  tasks.reserve(n);
  SendPhases phases;
  phases.reserve(n);
  // Each replica's send of a large blob copies it whole into its socket: on strands of their own,
  // the copies run on as many threads. A small blob is sent sooner than another thread wakes.
  const bool hand_over = sends->data->size() >= kHandOverBytes;
  for (const auto& addr : replicas) {
    const auto where = hand_over ? async::fresh_strand(executor) : async::here_or_fresh_strand(executor);
    phases.push_back(std::make_shared<std::atomic<SendPhase>>(SendPhase::Waiting));
    tasks.push_back(async::spawn_stoppable(
        where, send_to_replica(addr, limits_, sends, queue, pg, blob, epoch, write_slots_, turn, phases.back())));
  }

  std::size_t acks = 0;
  std::vector<std::string> errors;
  bool stopped = false;
  for (std::size_t got = 0; got < n;) {
    auto [ec, reply] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Only a stop ends the wait for a reply.
      if (!turn.sends_outlive_stop || stopped) break;
      stopped = true;
      for (std::size_t i = 0; i < n; ++i) {
        auto waiting = SendPhase::Waiting;
        if (phases[i]->compare_exchange_strong(waiting, SendPhase::GivenUp)) tasks[i].stop();
      }
      // The replies still to come are awaited as before.
      co_await asio::this_coro::reset_cancellation_state();
      continue;
    }
    ++got;
    if (reply.empty()) {
      if (++acks < quorum) continue;
      if (const std::size_t running = n - got; running > 0) {
        sends->background = background_->try_take(sends->data->size(), running);
        if (sends->background) {
          for (auto& task : tasks) task.detach();
        } else {
          log::debug(kTarget, "background replica sends dropped (no room; maintenance repairs the copies)",
                     {{"blob", blob.to_string()}, {"pg", pg}, {"replicas", running}});
        }
      }
      co_return pg;
    } else {
      errors.push_back(std::move(reply));
    }
  }
  co_return std::unexpected(BlobsError{fmt::format("blob {} pg {}: only {}/{} replicas acked (quorum {}); errors: {}",
                                                   blob.to_string(), pg, acks, n, quorum, quoted_list(errors)),
                                       {}});
}

Task<std::expected<std::optional<ByteBuffer>, BlobsError>> Blobs::get(std::uint32_t pg, Uuid blob) const {
  auto read = co_await start_get(pg, blob);
  co_return co_await finish_get(std::move(read));
}

std::string Blobs::first_replica(std::uint32_t pg) const {
  const auto snapshot = placement_.current();
  if (pg >= snapshot->replicas.size() || snapshot->replicas[pg].empty()) return {};
  return snapshot->replicas[pg].front();
}

Task<BlobRead> Blobs::start_get(std::uint32_t pg, Uuid blob) const {
  BlobRead read;
  read.pg = pg;
  read.blob = blob;
  read.placement = placement_.current();
  if (pg < read.placement->replicas.size() && !read.placement->replicas[pg].empty()) {
    auto asked = co_await blobwire::BlobClient(read.placement->replicas[pg].front(), limits_).start_get(pg, blob);
    if (asked) {
      read.first.emplace(std::move(*asked));
    } else {
      read.first_error = std::move(asked.error());
    }
  }
  co_return read;
}

Task<std::expected<std::optional<ByteBuffer>, BlobsError>> Blobs::finish_get(BlobRead read) const {
  static const std::vector<std::string> none;
  const auto& replicas = read.pg < read.placement->replicas.size() ? read.placement->replicas[read.pg] : none;
  bool some_absent = false;
  std::optional<BlobsError> last_error;
  for (std::size_t i = 0; i < replicas.size(); ++i) {
    const auto& addr = replicas[i];
    std::expected<std::optional<ByteBuffer>, blobwire::WireError> r;
    // A reader that was told to stop asks no further replica.
    if (i > 0 && co_await async::stop_requested()) co_return std::unexpected(BlobsError{"read stopped", {}});
    if (i > 0) {
      r = co_await blobwire::BlobClient(addr, limits_).get(read.pg, read.blob);
    } else if (read.first) {
      r = co_await read.first->receive();
    } else {
      r = std::unexpected(read.first_error.value_or(blobwire::WireError::unexpected()));
    }
    if (r && *r) co_return std::move(*r);
    if (r) {
      some_absent = true;
    } else {
      last_error = BlobsError{fmt::format("get blob {} pg {} → {}", read.blob.to_string(), read.pg, addr), r.error()};
    }
  }
  if (!some_absent && last_error) co_return std::unexpected(std::move(*last_error));
  co_return std::optional<ByteBuffer>{};
}

Task<void> Blobs::remove(std::uint32_t pg, Uuid blob) const {
  const auto snapshot = placement_.current();
  if (pg >= snapshot->replicas.size()) co_return;
  const std::uint64_t epoch = pg < snapshot->epochs.size() ? snapshot->epochs[pg] : 0;
  for (const auto& addr : snapshot->replicas[pg]) {
    auto r = co_await blobwire::BlobClient(addr, limits_).remove(pg, blob, epoch);
    if (!r)
      log::warn(kTarget, "blob delete on a replica failed (will be GC'd)",
                {{"blob", blob.to_string()}, {"pg", pg}, {"addr", addr}, {"error", r.error().message()}});
  }
}

}  // namespace quorv::gw

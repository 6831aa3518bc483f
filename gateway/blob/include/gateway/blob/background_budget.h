// The memory that replica sends may hold after their put has returned, process-wide.
//
// A put returns at its majority; replicas still receiving the blob go on in the background, each
// holding the blob until its server answers. A slow replica would otherwise let those blobs pile
// up without bound under steady writes. The put takes room for the blob here as it returns; when
// there is none, the sends still running are dropped instead, the blob stays on its majority,
// and maintenance copies it to the replicas that lack it. Waiting for room instead would tie
// every write to the slowest replica, and one that hangs would stall all writes until the
// client's idle limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorv::gw {

class BackgroundBudget : public std::enable_shared_from_this<BackgroundBudget> {
 public:
  // Seven 16 MiB stripes with their connections. Each write also holds up to two stripes of its
  // own, so eight concurrent writes keep under 400 MiB of object data however slow a replica is.
  static constexpr std::uint64_t kDefaultBytes = std::uint64_t{128} << 20;
  // What a background send is charged besides its blob (a connection and a task), so that small
  // blobs cannot pile up connections on a slow replica either.
  static constexpr std::uint64_t kSendOverhead = std::uint64_t{64} << 10;

  struct Stats {
    std::uint64_t limit = 0;
    std::uint64_t in_use = 0;        // charged to background sends running now
    std::uint64_t peak = 0;          // the most ever charged at once
    std::uint64_t kept = 0;          // blobs whose slower replicas went on in the background
    std::uint64_t dropped = 0;       // blobs whose slower replicas were dropped for want of room
    std::uint64_t dropped_sends = 0;  // replica sends dropped
  };

  // Room taken for one blob's background sends; given back when destroyed.
  class Hold {
   public:
    Hold(Hold&& other) noexcept
        : owner_(std::move(other.owner_)), bytes_(std::exchange(other.bytes_, 0)) {}
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

   private:
    friend class BackgroundBudget;
    Hold(std::shared_ptr<BackgroundBudget> owner, std::uint64_t bytes) : owner_(std::move(owner)), bytes_(bytes) {}
    void release();
    std::shared_ptr<BackgroundBudget> owner_;
    std::uint64_t bytes_ = 0;
  };

  static std::shared_ptr<BackgroundBudget> create(std::uint64_t limit = kDefaultBytes) {
    return std::shared_ptr<BackgroundBudget>(new BackgroundBudget(limit));
  }

  // What `sends` background sends of a blob of `blob_bytes` are charged.
  static std::uint64_t charge(std::uint64_t blob_bytes, std::size_t sends) {
    return blob_bytes + kSendOverhead * sends;
  }

  // Room for `sends` sends of one blob, or none (counted as dropped). Any thread.
  std::optional<Hold> try_take(std::uint64_t blob_bytes, std::size_t sends);
  Stats stats() const;

 private:
  explicit BackgroundBudget(std::uint64_t limit) { stats_.limit = limit; }
  void give_back(std::uint64_t bytes);

  mutable std::mutex mutex_;
  Stats stats_;
};

}  // namespace quorv::gw

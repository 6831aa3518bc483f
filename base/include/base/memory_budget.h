// The memory that requests may hold in stripe and stream buffers, process-wide.
//
// A write holds the stripe it fills and the one being stored until a majority of replicas has it;
// a read holds the blob it hands to the client until the client has taken it. Each takes room
// here first, one buffer at a time, and gives it back as the buffer is freed, so the gateway's
// memory follows the bytes actually in flight whatever the number of clients. Without room a
// request waits, in arrival order, at most `max_wait`; then it is refused (503 SlowDown) or, once
// its answer has started, cut. Whoever waits holds at most buffers that free themselves without
// any further room (a store under way, pieces the connection is writing out), so a wait never
// closes a cycle; the server's minimum-rate rule bounds how long a slow client can keep a buffer.
//
// The background replica sends keep their own budget (BackgroundBudget): they never wait, and
// folding them in would let one slow replica stall every request.
#pragma once

#include "base/async/task.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorv {

class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
 public:
  static constexpr std::uint64_t kDefaultBytes = std::uint64_t{512} << 20;
  static constexpr std::chrono::milliseconds kDefaultWait{10'000};

  struct Stats {
    std::uint64_t limit = 0;
    std::uint64_t in_use = 0;
    std::uint64_t peak = 0;     // the most ever held at once
    std::size_t waiting = 0;    // requests waiting for room now
    std::uint64_t granted = 0;  // takes that got room (at once or after a wait)
    std::uint64_t waited = 0;   // of those, takes that had to wait
    std::uint64_t refused = 0;  // takes that found no room within the wait
  };

  // Room held; given back when destroyed or released. Any thread.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : owner_(std::move(other.owner_)), bytes_(std::exchange(other.bytes_, 0)) {}
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    std::uint64_t bytes() const { return bytes_; }
    explicit operator bool() const { return owner_ != nullptr; }
    void release();

   private:
    friend class MemoryBudget;
    Hold(std::shared_ptr<MemoryBudget> owner, std::uint64_t bytes) : owner_(std::move(owner)), bytes_(bytes) {}
    std::shared_ptr<MemoryBudget> owner_;
    std::uint64_t bytes_ = 0;
  };

  static std::shared_ptr<MemoryBudget> create(std::uint64_t limit = kDefaultBytes,
                                              std::chrono::milliseconds max_wait = kDefaultWait) {
    return std::shared_ptr<MemoryBudget>(new MemoryBudget(limit, max_wait));
  }

  // Room for `bytes` (more than the whole budget counts as the whole budget, so that any single
  // buffer can be had once the budget is free), waiting at most max_wait; none when it did not
  // come in time or the caller was cancelled. Room that comes back goes to the smallest waiter
  // first, so that a short request is not held up behind large ones; a waiter past half its wait
  // is served ahead of all younger ones, in arrival order, so that none is kept out for good.
  Task<std::optional<Hold>> take(std::uint64_t bytes);
  // Room at once, or none (not counted as refused).
  std::optional<Hold> try_take(std::uint64_t bytes);
  // Grows `hold` to `bytes` in all (taking the difference as take() does); false when the room
  // did not come. An empty hold is taken anew.
  Task<bool> grow(Hold& hold, std::uint64_t bytes);

  Stats stats() const;
  // Whether someone waits for room now (cheap: for the server's slow-client rule).
  bool pressed() const { return waiting_.load(std::memory_order_relaxed) > 0; }
  std::uint64_t limit() const { return limit_; }
  std::chrono::milliseconds max_wait() const { return max_wait_; }

 private:
  struct Waiter;
  MemoryBudget(std::uint64_t limit, std::chrono::milliseconds max_wait)
      : limit_(limit == 0 ? 1 : limit), max_wait_(max_wait) {}
  void give_back(std::uint64_t bytes);
  // Grants every waiter that fits, in arrival order. Requires mu_.
  void grant_waiters();

  const std::uint64_t limit_;
  const std::chrono::milliseconds max_wait_;
  mutable std::mutex mu_;
  Stats stats_;
  std::atomic<std::size_t> waiting_{0};
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// What a buffer of `size` bytes really occupies: a pooled one is a whole pool buffer.
std::uint64_t buffer_footprint(std::size_t size);

}  // namespace quorv

// The control-plane calls that requests cause (key, bucket-list, public-bucket and site lookups):
// one cap for the whole process, so that a flood of unknown keys or sites cannot take the
// descriptors the gateway needs for its own connections, and lookups of the same thing joined
// into one call. A lookup that finds the cap full is answered as if the control plane were
// unreachable; nothing about a miss is kept once its call has ended.
#pragma once

#include "base/async/oneshot.h"
#include "base/async/task.h"

#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorv::gw {

// The failure text of a lookup refused at the cap.
inline constexpr std::string_view kCplaneBusy = "too many control-plane calls under way";

class CplaneCalls : public std::enable_shared_from_this<CplaneCalls> {
 public:
  static constexpr std::size_t kDefaultCap = 128;

  // `cap` of at least 1.
  static std::shared_ptr<CplaneCalls> create(std::size_t cap = kDefaultCap);
  // A cap that leaves most of the descriptors kept for outbound connections to the blob servers
  // and providers.
  static std::size_t cap_for(std::size_t outbound_reserve);

  // A place for one call, given back when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class CplaneCalls;
    explicit Slot(std::shared_ptr<CplaneCalls> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<CplaneCalls> owner_;
  };

  // None when `cap` calls are under way. Reaching the cap and leaving it are logged once per spell.
  std::optional<Slot> try_take();

  std::size_t cap() const { return cap_; }
  std::size_t running() const { return running_.load(std::memory_order_relaxed); }

 private:
  explicit CplaneCalls(std::size_t cap) : cap_(cap) {}
  void release();

  const std::size_t cap_;
  std::atomic<std::size_t> running_{0};
  std::atomic<bool> full_{false};
};

// Lookups of one key that overlap share one call: the first caller makes it (the leader) and
// every caller that comes while it runs gets the leader's result. The key is forgotten when the
// leader publishes, so a later lookup calls again.
template <class Value>
class JoinedCalls {
  struct Flight {
    std::vector<async::OneshotSender<Value>> waiters;
  };
  struct State {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Flight>> flights;
  };

 public:
  class Leader {
   public:
    Leader(Leader&& other) noexcept = default;
    Leader& operator=(Leader&&) = delete;
    // A leader that goes away without publishing hands its waiters the `abandoned` value.
    ~Leader() {
      if (state_) publish(abandoned_);
    }

    // Hands `value` to every caller that joined. Once only; later calls do nothing.
    void publish(const Value& value) {
      auto state = std::exchange(state_, nullptr);
      if (!state) return;
      std::vector<async::OneshotSender<Value>> waiters;
      {
        std::lock_guard lock(state->mu);
        if (auto it = state->flights.find(key_); it != state->flights.end() && it->second == flight_)
          state->flights.erase(it);
        waiters = std::move(flight_->waiters);
      }
      for (auto& w : waiters) w.send(value);
    }

   private:
    friend class JoinedCalls;
    Leader(std::shared_ptr<State> state, std::string key, std::shared_ptr<Flight> flight, Value abandoned)
        : state_(std::move(state)), key_(std::move(key)), flight_(std::move(flight)), abandoned_(std::move(abandoned)) {}

    std::shared_ptr<State> state_;
    std::string key_;
    std::shared_ptr<Flight> flight_;
    Value abandoned_;
  };

  // Exactly one of the two: the result of the call under way for `key`, or the leadership, with
  // which the caller makes the call and publishes its result.
  struct Turn {
    std::optional<Value> joined;
    std::optional<Leader> leader;
  };

  Task<Turn> join(std::string key, Value abandoned) const {
    std::optional<async::OneshotReceiver<Value>> receiver;
    std::shared_ptr<Flight> led;
    {
      std::lock_guard lock(state_->mu);
      auto& flight = state_->flights[key];
      if (!flight) {
        flight = std::make_shared<Flight>();
        led = flight;
      } else {
        auto [tx, rx] = async::make_oneshot<Value>();
        flight->waiters.push_back(std::move(tx));
        receiver.emplace(std::move(rx));
      }
    }
    Turn turn;
    if (led) {
      turn.leader.emplace(Leader(state_, std::move(key), std::move(led), std::move(abandoned)));
      co_return turn;
    }
    auto got = co_await receiver->async_receive(boost::asio::use_awaitable);
    turn.joined.emplace(got ? std::move(*got) : std::move(abandoned));
    co_return turn;
  }

  // Calls under way (for tests).
  std::size_t in_flight() const {
    std::lock_guard lock(state_->mu);
    return state_->flights.size();
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quorv::gw

/*
 * Tests the coroutine mutex, the one-shot channel and the queue. Most tests run on one io_context
 * in steps: poll() runs the tasks until they wait, the test then sends, unlocks or drops a handle,
 * and run() finishes the rest. A few use real threads to check exclusion, wake-ups and lost items.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/async/mutex.h"
#include "base/async/oneshot.h"
#include "base/async/queue.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using quorv::async::AsyncMutex;
using quorv::async::make_oneshot;
using quorv::async::make_queue;
using quorv::async::RecvError;

// The timer lives in the coroutine's frame and uses its executor, so it can race against a receive
// with || below.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// ---- mutex ----

TEST(AsyncMutex, GrantsInArrivalOrderAndNeverBarges) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<int> order;
  auto first = m.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(m.try_lock());
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto g = co_await m.async_lock(asio::use_awaitable);
      order.push_back(i);
      // Keeps the lock across a suspension, so the next task is granted it only once this guard is
      // gone.
      co_await sleep_for(1ms);
    }, asio::detached);
  }
  io.poll();  // every task is queued behind `first`
  EXPECT_TRUE(order.empty());
  first->unlock();
  // A newcomer that finds the lock handed over must not slip in ahead of the queue.
  EXPECT_FALSE(m.try_lock());
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  asio::thread_pool pool(4);
  AsyncMutex m;
  // A plain int on purpose: if two tasks ever overlapped, increments could be lost and the total
  // fall short of 16 * 500 = 8000.
  int counter = 0;  // guarded by m only
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> done{0};
  constexpr int kTasks = 16, kRounds = 500;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto g = co_await m.async_lock(asio::use_awaitable);
        // fetch_add returns the count before this task came in, so anything but 0 means another
        // holder was inside.
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        inside.fetch_sub(1);
      }
      ++done;
    }, asio::detached);
  }
  // Waits for all tasks, so the plain counter can be read below without the lock.
  pool.join();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_FALSE(overlap.load());
}

TEST(AsyncMutex, GuardMovesOwnership) {
  AsyncMutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  AsyncMutex::Guard moved = std::move(*g);
  EXPECT_FALSE(g->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  // The optional still holds the moved-from guard; destroying it must not unlock what `moved` now
  // owns.
  g.reset();
  EXPECT_TRUE(m.is_locked());
  // Assigning an empty guard releases the lock the old one held.
  moved = AsyncMutex::Guard();
  EXPECT_FALSE(m.is_locked());
  AsyncMutex copy = m;  // copies share one lock
  auto h = copy.try_lock();
  EXPECT_TRUE(m.is_locked());
}

// ---- one-shot ----

TEST(Oneshot, DeliversAValueSentBeforeOrAfterTheWait) {
  for (bool send_first : {true, false}) {
    asio::io_context io;
    auto [tx, rx] = make_oneshot<std::string>();
    // Starts as an error, so a receive that never completes fails the check at the end.
    std::expected<std::string, RecvError> got = std::unexpected(RecvError::cancelled);
    if (send_first) {
      EXPECT_TRUE(tx.send("v"));
    }
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      got = co_await rx.async_receive(asio::use_awaitable);
    }, asio::detached);
    // With nothing sent yet, this leaves the receiver waiting; otherwise it already takes the
    // stored value.
    io.poll();
    if (!send_first) {
      EXPECT_TRUE(tx.send("v"));
    }
    io.run();
    ASSERT_TRUE(got) << send_first;
    EXPECT_EQ(*got, "v");
  }
}

TEST(Oneshot, ReceiverLearnsTheSenderWasDropped) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>();
  std::optional<std::expected<int, RecvError>> got;
  // The coroutine owns the receiver, while the sender stays outside to be dropped during the wait.
  asio::co_spawn(io, [&, r = std::move(rx)]() mutable -> asio::awaitable<void> {
    got = co_await r.async_receive(asio::use_awaitable);
  }, asio::detached);
  io.poll();
  EXPECT_FALSE(got);
  { auto dropped = std::move(tx); }
  io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::unexpected(RecvError::closed));
}

TEST(Oneshot, SenderLearnsTheReceiverWasDropped) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto dropped = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(Oneshot, CancelledWaitLeavesTheChannelUsable) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>();
  std::vector<std::string> seen;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Nothing has been sent, so the timer wins with index 1 and || cancels the receive.
    auto first = co_await (rx.async_receive(asio::use_awaitable) || sleep_for(5ms));
    seen.push_back(first.index() == 1 ? "timeout" : "value");
    // Sent while nobody waits: the value must be kept for the second receive, not go to the
    // cancelled one.
    tx.send(7);
    auto second = co_await rx.async_receive(asio::use_awaitable);
    seen.push_back(second ? std::to_string(*second) : "error");
  }, asio::detached);
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"timeout", "7"}));
}

TEST(Oneshot, SendFromAnotherThreadWakesTheWaiter) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>();
  int got = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto r = co_await rx.async_receive(asio::use_awaitable);
    got = r.value_or(-1);
  }, asio::detached);
  // The thread owns the only sender, and the pause gives the receiver time to be waiting first.
  std::thread t([s = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    s.send(42);
  });
  io.run();  // the pending receive keeps the context alive until the send arrives
  t.join();
  EXPECT_EQ(got, 42);
}

// ---- queue ----

TEST(Queue, DeliversInOrderThenClosesWhenEverySenderIsGone) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>();
  // The copy is a second sender, so the queue must stay open until both handles are reset.
  auto tx2 = tx;
  std::vector<int> got;
  bool closed = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await rx.async_receive(asio::use_awaitable);
      if (!r) {
        closed = r.error() == RecvError::closed;
        co_return;
      }
      got.push_back(*r);
    }
  }, asio::detached);
  tx.send(1);
  tx2.send(2);
  io.poll();
  tx.send(3);
  tx.reset();
  io.poll();
  EXPECT_FALSE(closed);  // one sender is left
  tx2.send(4);
  tx2.reset();
  io.run();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(closed);
}

TEST(Queue, DrainsWithoutWaitingAndKeepsItemsQueuedBeforeClose) {
  auto [tx, rx] = make_queue<int>();
  EXPECT_FALSE(rx.try_receive());
  for (int i = 0; i < 5; ++i) tx.send(i);
  tx.reset();
  // Closed and empty are separate states: the five items can still be taken, and only then does a
  // receive report closed.
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.size(), 5u);
  std::vector<int> got;
  while (auto v = rx.try_receive()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  asio::io_context io;
  std::optional<std::expected<int, RecvError>> last;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    last = co_await rx.async_receive(asio::use_awaitable);
  }, asio::detached);
  io.run();
  EXPECT_EQ(last, std::unexpected(RecvError::closed));
}

TEST(Queue, SendersLearnTheReceiverWasDropped) {
  auto [tx, rx] = make_queue<std::string>();
  tx.send("queued");
  { auto dropped = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // A send reports failure once the receiver is gone, even though the earlier item was accepted.
  EXPECT_FALSE(tx.send("late"));
}

TEST(Queue, CancelledReceiveLosesNothing) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>();
  std::vector<std::string> seen;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto first = co_await (rx.async_receive(asio::use_awaitable) || sleep_for(5ms));
    seen.push_back(first.index() == 1 ? "timeout" : "value");
    // The cancelled receive must not swallow this item; the next one has to get it.
    tx.send(9);
    auto second = co_await rx.async_receive(asio::use_awaitable);
    seen.push_back(second ? std::to_string(*second) : "error");
  }, asio::detached);
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"timeout", "9"}));
}

TEST(Queue, ManyProducerThreadsLoseNoItem) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>();
  constexpr int kThreads = 8, kEach = 2000;
  long long sum = 0;
  int count = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await rx.async_receive(asio::use_awaitable);
      if (!r) co_return;
      sum += *r;
      ++count;
      // Takes whatever else is queued without suspending, so both ways of receiving are exercised
      // against the producers.
      while (auto more = rx.try_receive()) {
        sum += *more;
        ++count;
      }
    }
  }, asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([s = tx, t]() {
      // Each thread sends its own range, thread 3 for instance 6000 to 7999, so no value occurs
      // twice.
      for (int i = 0; i < kEach; ++i) s.send(t * kEach + i);
    });
  // The threads hold copies; without dropping this one the queue would never close and run() would
  // not return.
  tx.reset();
  io.run();
  for (auto& t : threads) t.join();
  const long long n = kThreads * kEach;
  EXPECT_EQ(count, n);
  // The count shows lost items, and the sum of 0 to 15999, 127992000, also shows an item delivered
  // twice in place of another.
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

}  // namespace

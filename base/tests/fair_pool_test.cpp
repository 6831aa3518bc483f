/*
 * Tests a thread pool that takes jobs under a client address and serves the addresses in turn.
 * Coroutines on an io_context ask for a job and are resumed with its result or with
 * RecvError::closed. Most tests first block the pool's single thread with a gate job, queue work
 * behind it while nothing can run, then open the gate and run the io_context to the end. That
 * makes the order of jobs and the queue counts predictable.
 */
#include "base/async/fair_pool.h"

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorv::async::FairPool;
using quorv::async::RecvError;

// A pool of one thread kept busy by a job that runs until `open` is set.
struct BusyPool {
  FairPool pool{1};
  // Declared after the pool and so destroyed before it: if a test ends early, the broken promise
  // still releases the waiting gate job.
  std::promise<void> open;
  asio::io_context io;
  bool gate_done = false;

  BusyPool() {
    // A shared_future can be copied, which the coroutine's capture of the gate by value needs; a
    // plain future can only be moved.
    auto gate = [opened = open.get_future().share()] { opened.wait(); return 0; };
    asio::co_spawn(io, [this, gate]() -> asio::awaitable<void> {
      co_await pool.run("gate", gate);
      gate_done = true;
    }, asio::detached);
    io.poll();  // queues the gate
    while (pool.queued() != 0) std::this_thread::yield();  // until the thread has begun it
  }
};

TEST(FairPool, AddressesTakeTurnsWhateverTheirQueues) {
  BusyPool busy;
  std::mutex mu;
  std::vector<std::string> order;
  int done = 0;
  auto ask = [&](std::string client, std::string name) {
    // The job is made outside the coroutine: GCC 12 mishandles lambdas made inside one.
    auto job = [&mu, &order, name] {
      std::lock_guard lock(mu);
      order.push_back(name);
      return name.size();
    };
    asio::co_spawn(busy.io, [&, client, job, want = name.size()]() -> asio::awaitable<void> {
      EXPECT_EQ(co_await busy.pool.run(client, job), want);
      ++done;
    }, asio::detached);
  };
  for (int i = 0; i < 4; ++i) ask("10.0.0.1", "a" + std::to_string(i));
  ask("10.0.0.2", "b0");
  ask("10.0.0.3", "c0");
  ask("10.0.0.2", "b1");
  busy.io.poll();
  // The gate is not counted, since its job has left the queue and is running.
  EXPECT_EQ(busy.pool.queued(), 7u);
  busy.open.set_value();
  busy.io.run();
  EXPECT_TRUE(busy.gate_done);
  EXPECT_EQ(done, 7);
  // The turns go 1, 2, 3, then 1, 2, and what is left belongs to the first address. So c0 runs
  // third although it was asked after all four jobs of 10.0.0.1.
  EXPECT_EQ(order, (std::vector<std::string>{"a0", "b0", "c0", "a1", "b1", "a2", "a3"}));
}

TEST(FairPool, AJobWhoseAskerStoppedWaitingIsDroppedUnrun) {
  using namespace asio::experimental::awaitable_operators;
  BusyPool busy;
  bool ran = false;
  bool waited_out = false;
  auto job = [&ran] { ran = true; return 0; };
  asio::co_spawn(busy.io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(busy.io, 1ms);
    // The first of the two to finish cancels the other. The gate holds the only thread, so the
    // timer must win, and index 1 is its place in the expression.
    auto got = co_await (busy.pool.run("10.0.0.1", job) || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(got.index(), 1u);
    waited_out = true;
  }, asio::detached);
  while (!waited_out) busy.io.run_one();
  // Queued after the dropped one: once it has run, the pool has passed the dropped one.
  bool after = false;
  auto one = [] { return 1; };
  asio::co_spawn(busy.io, [&]() -> asio::awaitable<void> {
    after = (co_await busy.pool.run("10.0.0.2", one)).has_value();
  }, asio::detached);
  busy.open.set_value();
  busy.io.run();
  EXPECT_TRUE(after);
  EXPECT_FALSE(ran);
  EXPECT_EQ(busy.pool.queued(), 0u);
}

TEST(FairPool, StoppingDropsWhatIsQueuedAndWhatIsAskedLater) {
  BusyPool busy;
  bool ran = false;
  std::expected<int, RecvError> queued = 0, later = 0;
  auto job = [&ran] { ran = true; return 1; };
  asio::co_spawn(busy.io, [&]() -> asio::awaitable<void> { queued = co_await busy.pool.run("10.0.0.1", job); },
                 asio::detached);
  busy.io.poll();
  ASSERT_EQ(busy.pool.queued(), 1u);
  // Stopping happens on a thread of its own because this one still has to open the gate: a stop
  // that waits for the running job would otherwise never return.
  std::thread stopper([&] { busy.pool.stop(); });
  while (busy.pool.queued() != 0) std::this_thread::yield();  // dropped, while the gate still runs
  busy.open.set_value();
  stopper.join();
  asio::co_spawn(busy.io, [&]() -> asio::awaitable<void> { later = co_await busy.pool.run("10.0.0.1", job); },
                 asio::detached);
  busy.io.run();
  EXPECT_TRUE(busy.gate_done) << "the job under way finished";
  EXPECT_EQ(queued, std::unexpected(RecvError::closed));
  EXPECT_EQ(later, std::unexpected(RecvError::closed));
  EXPECT_FALSE(ran);
}

TEST(FairPool, AJobThatThrowsFailsItsAskerAlone) {
  FairPool pool(2);
  asio::io_context io;
  std::expected<int, RecvError> thrown = 0, fine = 0;
  std::thread::id ran_on, resumed_on;
  auto throws = []() -> int { throw std::runtime_error("no"); };
  auto seven = [&ran_on] { ran_on = std::this_thread::get_id(); return 7; };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    thrown = co_await pool.run("10.0.0.1", throws);
    // The same address asks again after the throw, so a failed job must leave both the pool and
    // that address usable.
    fine = co_await pool.run("10.0.0.1", seven);
    resumed_on = std::this_thread::get_id();
  }, asio::detached);
  io.run();
  EXPECT_EQ(thrown, std::unexpected(RecvError::closed));
  EXPECT_EQ(fine, 7);
  // The job runs on a pool thread, but the coroutine continues on the thread that runs the
  // io_context. Its locals therefore need no lock.
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

}  // namespace

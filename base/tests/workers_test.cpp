#include "base/async/workers.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "base/async/strand.h"

namespace quorv::async {
namespace {

namespace asio = boost::asio;

// Work handed beside a task runs on another worker's thread, the task resumes on its own worker,
// and stop() ends run().
TEST(Workers, WorkBesideATaskRunsOnAnotherWorker) {
  EXPECT_EQ(Workers::current(), nullptr);
  Workers workers(3);
  int elsewhere = 0;
  int back_home = 0;
  asio::co_spawn(
      workers.executor(0),
      [&]() -> asio::awaitable<void> {
        EXPECT_EQ(Workers::current(), &workers);
        const auto home = std::this_thread::get_id();
        const auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 6; ++i) {
          const auto where = co_await asio::co_spawn(
              fresh_strand(ex), []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); },
              asio::use_awaitable);
          if (where != home) ++elsewhere;
          EXPECT_NE(where, home);
          if (std::this_thread::get_id() == home) ++back_home;
        }
        workers.stop();
      },
      asio::detached);
  workers.run();
  EXPECT_EQ(elsewhere, 6);
  // Picks from outside the pool or another worker never land on worker 0 with three workers.
  for (int i = 0; i < 6; ++i) EXPECT_NE(workers.next(), workers.executor(0));
  EXPECT_EQ(back_home, 6);
  EXPECT_EQ(Workers::current(), nullptr);
}

}  // namespace
}  // namespace quorv::async

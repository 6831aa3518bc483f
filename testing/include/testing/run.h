// Runs one coroutine to completion on an io_context, for tests and benchmarks. Returns as soon as
// the coroutine has finished, even when tasks it detached are still pending; those run on (or are
// dropped) with the io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <type_traits>

namespace quorv::testing {

template <class T>
T run_until_done(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::exception_ptr failure;
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    io.restart();
    while (!done) io.run_one();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      failure = e;
      if (!e) out.emplace(std::move(v));
      done = true;
    });
    io.restart();
    while (!done) io.run_one();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
}

// Runs `task` on an io_context that another thread runs, and waits here for its result.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::promise<T> result;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      if (e) {
        result.set_exception(e);
      } else {
        result.set_value();
      }
    });
  } else {
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) {
        result.set_exception(e);
      } else {
        result.set_value(std::move(value));
      }
    });
  }
  return result.get_future().get();
}

// Runs `io` in short turns until `done` holds (true) or `limit` has passed (false). The limit only
// ends a wait that failed, so it leaves a loaded machine room.
template <class Done>
bool run_io_until(boost::asio::io_context& io, Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.restart();  // a run that found no work left stops the context
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return run_until_done(io, std::move(task));
}

}  // namespace quorv::testing

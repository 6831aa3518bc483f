// Racing a wait against an event that makes it pointless (its client going away).
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/task.h"

namespace quorv::async {

// What `work` completes with, or none once `stop` (when set) completes first. The loser is
// cancelled, so whatever its wait queued or was granted goes back as its own guards give it.
template <class T>
Task<std::optional<T>> unless(Task<T> work, std::function<Task<void>()> stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!stop) co_return co_await std::move(work);
  auto stopping = stop();  // named: GCC 12
  auto first = co_await (std::move(work) || std::move(stopping));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

}  // namespace quorv::async

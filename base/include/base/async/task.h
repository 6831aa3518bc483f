// The one coroutine type of the runtime: every asynchronous operation returns a Task.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace quorv {

template <class T>
using Task = boost::asio::awaitable<T>;

}  // namespace quorv

// A strand of its own beside a given executor: on a worker of the runtime, another worker; else a
// strand on the same thread pool, whatever wraps the executor. Work that should run beside a
// request (storing a stripe, fetching the next blob, hashing) goes there, so it proceeds on another
// thread instead of queueing behind the request. Its work always runs one item at a time, in the
// order posted.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/async/workers.h"

namespace quorv::async {

inline boost::asio::any_io_executor fresh_strand(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  using Io = asio::io_context::executor_type;
  // On a worker of the runtime: another worker, whose loop runs one item at a time.
  if (Workers* pool = Workers::current(); pool && pool->size() > 1) return pool->next();
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return asio::make_strand(s->get_inner_executor());
  if (const auto* s = ex.target<asio::strand<Io>>()) return asio::make_strand(s->get_inner_executor());
  if (const auto* io = ex.target<Io>()) return asio::make_strand(*io);
  // Any other executor: a strand over it still runs its work one item at a time, in order.
  return asio::make_strand(ex);
}

// Where work too short to be worth a hand-over to another thread runs: `ex` itself when it runs
// one item at a time (a worker of the runtime, or a strand), else a fresh strand.
inline boost::asio::any_io_executor here_or_fresh_strand(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  if (Workers::current() != nullptr) return ex;
  if (ex.target<asio::strand<asio::any_io_executor>>() || ex.target<asio::strand<asio::io_context::executor_type>>())
    return ex;
  return fresh_strand(ex);
}

}  // namespace quorv::async

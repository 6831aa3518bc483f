// The process's runtime: one event loop per worker thread, one worker per CPU. A connection, and
// the work it waits on, stays on the worker that accepted it, so a completion is handled by the
// thread whose loop saw it: no hand-over to a sleeping thread, and the data just read is still in
// that core's cache. Work meant to run beside a request goes to another worker (fresh_strand).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace quorv::async {

class Workers {
 public:
  explicit Workers(unsigned count);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  unsigned size() const { return static_cast<unsigned>(contexts_.size()); }
  boost::asio::any_io_executor executor(unsigned worker) const;
  // The workers in turn for new work: never the calling worker when there is another, and never
  // worker 0 (where start-up runs its long-lived tasks) when there are three or more.
  boost::asio::any_io_executor next();

  // Runs worker 0 on the calling thread and the others on threads of their own, until stop().
  void run();
  // Ends run(); work not yet done is dropped.
  void stop();

  // The pool whose worker is running the calling thread; none elsewhere.
  static Workers* current();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> turn_{0};
};

}  // namespace quorv::async

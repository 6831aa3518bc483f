// The process exit that follows an object index that stopped accepting writes: its node cannot
// recover in place, so the process ends with status 70 and the supervisor starts a fresh one. The
// exit waits a little, so that the answers already on their way still go out.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <mutex>

namespace quorv::gw {

// Starts `task` after `delay`, detached: nobody waits for it.
using DelayedSpawn = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

inline constexpr std::chrono::milliseconds kIndexExitDelay{2000};

// Logs the exit message and ends the process with status 70 at once.
[[noreturn]] void exit_for_index_failure();

// Arms the exit at most once, and never when `enabled` is false (Config::exit_on_index_failure).
class IndexExit {
 public:
  IndexExit(bool enabled, DelayedSpawn spawn, std::function<void()> task = exit_for_index_failure);
  // Returns true when this call scheduled the exit.
  bool on_index_failure();

 private:
  const bool enabled_;
  std::mutex mutex_;
  bool armed_ = false;
  DelayedSpawn spawn_;
  std::function<void()> task_;
};

// Makes every later index failure of the process apply an IndexExit whose delay runs on `executor`.
void install_index_exit(bool enabled, boost::asio::any_io_executor executor);

}  // namespace quorv::gw

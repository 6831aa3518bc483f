/*
 * Turns the first index failure into a delayed process exit. The installed hook shares one
 * IndexExit, which under its lock lets a single failure start the timer; the timer's handler then
 * runs the exit task.
 */
#include "app/index_exit.h"

#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/log.h"
#include "s3/errors.h"

namespace quorv::gw {
namespace {

constexpr std::string_view kTarget = "quorv_s3::handlers";

}  // namespace

void exit_for_index_failure() {
  log::error(kTarget, "exiting so the supervisor restarts the gateway with a working object index");
  // _Exit skips destructors and stdio flushing, so buffered output would be lost without this.
  std::fflush(nullptr);
  std::_Exit(70);
}

IndexExit::IndexExit(bool enabled, DelayedSpawn spawn, std::function<void()> task)
    : enabled_(enabled), spawn_(std::move(spawn)), task_(std::move(task)) {}

bool IndexExit::on_index_failure() {
  if (!enabled_) return false;
  std::lock_guard lock(mutex_);
  if (armed_) return false;
  armed_ = true;
  spawn_(kIndexExitDelay, task_);
  return true;
}

void install_index_exit(bool enabled, boost::asio::any_io_executor executor) {
  auto spawn = [executor](std::chrono::milliseconds delay, std::function<void()> task) {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, delay);
    // The handler holds the timer, since destroying it would cancel the wait.
    timer->async_wait([timer, task = std::move(task)](const boost::system::error_code&) { task(); });
  };
  auto exit = std::make_shared<IndexExit>(enabled, std::move(spawn));
  set_index_failure_hook([exit] { exit->on_index_failure(); });
}

}  // namespace quorv::gw

#include "app/index_exit.h"

#include "base/log.h"
#include "s3/errors.h"
#include "gateway/app/config.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

namespace quorv::gw {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// QUORV_S3_EXIT_ON_INDEX_FAILURE as start-up reads it, beside the variables every start needs.
bool exit_setting(const std::optional<std::string>& value) {
  Vars vars = {{"QUORV_S3_CPLANE_TOKEN", "tok"},
               {"QUORV_S3_ACCESS_KEY", "AK"},
               {"QUORV_S3_SECRET_KEY", "SK"},
               {"QUORV_S3_PROJECT", "proj"}};
  if (value) vars.emplace("QUORV_S3_EXIT_ON_INDEX_FAILURE", *value);
  const auto config = Config::from_env(Env(vars));
  EXPECT_TRUE(config.has_value());
  return config ? config->exit_on_index_failure : true;
}

TEST(IndexExit, ScheduledOnceUnlessDisabled) {
  const WriteFailure shutdown{"shutdown: stopped", IndexShutdown{"stopped"}};
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"0", false}, {"1", true}, {"", true}, {"false", true}, {"00", true}};
  for (const auto& [value, exits] : cases) {
    std::vector<std::chrono::milliseconds> delays;
    IndexExit exit(exit_setting(value), [&](std::chrono::milliseconds d, std::function<void()>) { delays.push_back(d); });
    for (int i = 0; i < 2; ++i) EXPECT_EQ(write_fault(shutdown, "w", [&] { exit.on_index_failure(); }).status, 500);
    EXPECT_EQ(delays.size(), exits ? 1u : 0u) << value.value_or("unset");
    if (exits) {
      EXPECT_EQ(delays[0], std::chrono::milliseconds(2000));
    }
  }
}

// The real process exit, in a child: status 70 about two seconds after the first fault.
TEST(IndexExitDeathTest, IndexFailureEndsTheProcessWith70) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [](std::optional<std::string> setting) {
    ::dup2(2, 1);  // events go to stdout; death tests read stderr
    log::init_from_env();
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runtime([&io] { io.run(); });
    runtime.detach();  // the child ends with _Exit, never by unwinding
    install_index_exit(exit_setting(setting), io.get_executor());
    const WriteFailure shutdown{"shutdown: stopped", IndexShutdown{"stopped"}};
    const Response r = write_fault(shutdown, "failed to record object");
    if (r.status != 500) std::_Exit(3);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    write_fault(shutdown, "failed to record object");  // a second fault schedules nothing more
    std::this_thread::sleep_for(std::chrono::seconds(4));
    std::_Exit(0);
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(child(std::nullopt), testing::ExitedWithCode(70),
              "exiting so the supervisor restarts the gateway with a working object index");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // No upper bound on the wall clock: re-running the test binary for the death test is slow on a
  // loaded machine. Exiting with 70 before the child's own exit at 5 s bounds the delay already.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900));

  EXPECT_EXIT(child("0"), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorv::gw

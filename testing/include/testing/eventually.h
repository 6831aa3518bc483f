// Waits for a condition that an event of the system under test makes true, for tests. The bound
// is generous: it catches a hang, not a slow machine.
#pragma once

#include <chrono>
#include <thread>

namespace quorv::testing {

// Polls `done` every `poll` until it holds (true) or `limit` has passed (false).
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace quorv::testing

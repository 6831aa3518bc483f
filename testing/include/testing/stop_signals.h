// The fixture executables stop on SIGINT or SIGTERM. Construct this before any thread starts
// (threads inherit the blocked mask), then wait() for one of them.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace quorv::testing {

class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  void wait() const {
    int sig = 0;
    sigwait(&set_, &sig);
  }

 private:
  sigset_t set_;
};

}  // namespace quorv::testing

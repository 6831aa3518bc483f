/*
 * Starts this test binary again as a child process, waits for it and reads its exit code, and lets
 * the child signal its progress through a marker file that the parent polls.
 */
#include "child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace ruvel::test {

pid_t spawn_self(const std::string& test_name,
                 const std::vector<std::pair<std::string, std::string>>& env) {
  std::string filter = "--gtest_filter=" + test_name;
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::string exe = "/proc/self/exe";
  // The argument strings are locals because argv holds pointers into them; they must live until
  // the spawn returns.
  std::vector<char*> argv{exe.data(), filter.data(), disabled.data(), nullptr};

  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once vars is complete, since a later push_back could move the strings.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait, in which case it is simply started again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A child killed by a signal yields -1, as it has no exit code.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

void create_marker(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

bool wait_for_marker(const std::string& path, int timeout_ms) {
  // Looks every 10 ms; a timeout of zero or less returns false without looking.
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    ::usleep(10'000);
  }
  return false;
}

}  // namespace ruvel::test

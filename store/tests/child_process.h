// Runs one test of this same test binary in a child process, for tests that need a second
// process (file locks across processes, crashes by SIGKILL).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace ruvel::test {

// Starts this executable running only `test_name` (a disabled test is run too), with the extra
// environment variables given. Returns the child's pid, or -1.
pid_t spawn_self(const std::string& test_name,
                 const std::vector<std::pair<std::string, std::string>>& env);

// Waits for the child; returns its wait status.
int wait_child(pid_t pid);

// The exit code of a child that exited normally, or -1.
int exit_code(int status);

// A child tells its parent it got going by creating a marker file; the parent waits for it (up
// to the timeout) before it picks a random moment to kill the child.
void create_marker(const std::string& path);
bool wait_for_marker(const std::string& path, int timeout_ms);

}  // namespace ruvel::test

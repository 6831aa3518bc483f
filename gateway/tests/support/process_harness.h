// The quorv-s3 executable as a child process on fixture servers (a control plane and three blob
// servers), for the tests that start, kill and restart it.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ruvel/temp_dir.h"
#include "testing/blob_server.h"
#include "testing/control_plane.h"

extern char** environ;

namespace quorv::gw::testing {

inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The gateway as a child process. Its output goes through a pipe into a file, so that a file-size
// limit put on the child never cuts its log short.
class Gateway {
 public:
  // `shell` (if any) runs before the gateway in the same process, e.g. to set resource limits.
  Gateway(const std::map<std::string, std::string>& env, std::filesystem::path log, std::string shell = {})
      : log_(std::move(log)) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
      const std::string_view kv(*e);
      if (!kv.starts_with("QUORV_S3_")) entries.emplace_back(kv);
    }
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // Sockets of this process's fixture servers are not the child's: a listener it inherited
    // would keep accepting after the fixture closed it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string script = shell + " && exec \"$0\"";
    char sh[] = "/bin/sh";
    char dash_c[] = "-c";
    char* direct[] = {const_cast<char*>(QUORV_S3_BIN), nullptr};
    char* wrapped[] = {sh, dash_c, script.data(), const_cast<char*>(QUORV_S3_BIN), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, shell.empty() ? QUORV_S3_BIN : sh, &actions, nullptr, shell.empty() ? direct : wrapped,
                          envp.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    copier_ = std::thread([in = fds[0], path = log_] {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      char buf[4096];
      for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) out.write(buf, n).flush();
      close(in);
    });
  }
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  ~Gateway() { stop(); }

  pid_t pid() const { return pid_; }

  // Waits for `text` in the output; false when the process ended or time ran out first.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (output().find(text) != std::string::npos) return true;
      if (exited()) return output().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The exit status once the process ends (waits up to `limit`), or -1 (still running, or
  // ended by a signal).
  int exit_status(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!exited() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return exited() && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  bool running() { return !exited(); }
  void stop() {
    if (pid_ > 0 && !exited()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      finish();
    }
  }
  std::string output() const { return read_file(log_); }

 private:
  // Once the child has ended, its output is complete in the file.
  bool exited() {
    if (done_) return true;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) finish();
    return done_;
  }
  void finish() {
    done_ = true;
    if (copier_.joinable()) copier_.join();
  }
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool done_ = false;
  std::thread copier_;
};

inline constexpr std::string_view kListening = "quorv-s3 object-storage gateway listening (placement from cplane)";

// Starts the gateway with the environment `make_env` builds, until `ready` shows in its output.
// The ports in that environment were found free some time before the gateway binds them, and
// another process on the machine may take one in between: the gateway then ends with "Address
// already in use" before it listens, and starts again on ports `make_env` finds afresh. Any other
// outcome is returned as it is.
template <class MakeEnv>
std::unique_ptr<Gateway> start_gateway(MakeEnv make_env, const std::filesystem::path& log,
                                       std::string_view ready = kListening, const std::string& shell = {}) {
  for (int attempt = 1;; ++attempt) {
    auto gw = std::make_unique<Gateway>(make_env(), log, shell);
    if (gw->wait_for(ready) || attempt == 5 || gw->running()) return gw;
    if (gw->output().find("Error: Address already in use\n") == std::string::npos) return gw;
  }
}

// A control plane and three blob servers holding one bucket "b1" of project "p1", whose key is
// the gateway's static key.
class ProcessFixture : public ::testing::Test {
 protected:
  static constexpr const char* kAccessKey = "AKDEV";
  static constexpr const char* kSecret = "dev-secret";

  ProcessFixture() : dir_(*ruvel::TempDir::create("gw-process-")) {
    for (int i = 0; i < 3; ++i) blobs_.push_back(std::move(*quorv::testing::BlobServer::start()));
    cp_ = std::move(*quorv::testing::ControlPlane::start());
    EXPECT_TRUE(cp_->set_state(state()));
  }

  // `extra` is spliced into the top level of the state document.
  std::string state(std::string_view extra = {}, std::string_view domains = {}) const {
    std::string replicas;
    for (const auto& b : blobs_) replicas += (replicas.empty() ? "" : ",") + ("\"" + b->address() + "\"");
    return fmt::format(
        R"({{"placement":{{"pgCount":2,"replicationFactor":3,"blobPort":1,"pgs":[)"
        R"({{"index":0,"epoch":1,"replicas":[{0}]}},{{"index":1,"epoch":1,"replicas":[{0}]}}]}},)"
        R"("settings":{{"spec":{{"objectDomains":[{2}]}}}},)"
        R"("projects":{{"p1":[{{"spec":{{"name":"b1"}}}}]}}{1}}})",
        replicas, extra, domains);
  }

  std::map<std::string, std::string> env(std::uint16_t port) const {
    return {{"QUORV_S3_LISTEN", "127.0.0.1:" + std::to_string(port)},
            {"QUORV_S3_DATA_DIR", (dir_.path() / "data").string()},
            {"QUORV_S3_CPLANE", cp_->url()},
            {"QUORV_S3_CPLANE_TOKEN", cp_->token()},
            {"QUORV_S3_ACCESS_KEY", kAccessKey},
            {"QUORV_S3_SECRET_KEY", kSecret},
            {"QUORV_S3_PROJECT", "p1"},
            {"QUORV_S3_PROXY", "0"}};
  }

  ruvel::TempDir dir_;
  std::vector<std::unique_ptr<quorv::testing::BlobServer>> blobs_;
  std::unique_ptr<quorv::testing::ControlPlane> cp_;
};

}  // namespace quorv::gw::testing

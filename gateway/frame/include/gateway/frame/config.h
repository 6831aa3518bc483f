// The gateway's settings, all from QUORV_S3_* environment variables.
#pragma once

#include "base/net/socket_addr.h"
#include "gateway/cplane/keys.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorv::gw {

// A view of the environment: the process's own, or a fixed map (tests).
class Env {
 public:
  static Env process();
  explicit Env(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)), fixed_(true) {}

  // The value's bytes, or none when unset.
  std::optional<std::string> raw(std::string_view name) const;
  // As raw(), but a value that is not valid UTF-8 counts as unset.
  std::optional<std::string> text(std::string_view name) const;

 private:
  Env() = default;
  std::map<std::string, std::string, std::less<>> vars_;
  bool fixed_ = false;
};

struct ConfigError {
  enum class Kind { Required, InvalidSocketAddr, WebsiteDomainMissing, ReplicatedIndex };
  Kind kind;
  std::string name;  // the variable, for Required

  std::string to_string() const;
};

struct Config {
  SocketAddr listen;
  std::string data_dir;
  std::string cplane_url;
  std::string cplane_token;
  std::map<std::string, StaticKey, std::less<>> static_keys;  // exactly one entry
  std::vector<std::string> domains;
  std::optional<std::string> internal_token;
  std::vector<std::string> cors_origins;
  std::optional<SocketAddr> website_listen;
  std::string website_domain;

  // Reads the variables in a fixed order; the first failure is returned.
  static std::expected<Config, ConfigError> from_env(const Env& env);
  static std::expected<Config, ConfigError> from_env() { return from_env(Env::process()); }
};

// Settings that start-up reads itself, outside Config.
std::chrono::seconds maintenance_interval(const Env& env);
// The memory budget of request buffers (QUORV_S3_MEMORY_BUDGET_MIB; by default 512 MiB, or a
// quarter of physical memory when that is less, at least 64 MiB) and how long a request waits for
// room in it before it is refused (QUORV_S3_MEMORY_WAIT_MS, default 10 s).
std::uint64_t memory_budget_bytes(const Env& env);
std::chrono::milliseconds memory_wait(const Env& env);
std::uint64_t index_id(const Env& env);
std::optional<std::string> index_peers(const Env& env);
// The Raft listener text as written; "127.0.0.1:0" when blank.
std::string index_listen(const Env& env);
// Refuses a peer list or a Raft listener that is not on a loopback address.
std::expected<void, ConfigError> require_single_node_index(const Env& env);
bool proxy_enabled(const Env& env);
std::chrono::seconds proxy_feed_interval(const Env& env);
// Read anew at every index fault: only exactly "0" keeps the process running.
bool exit_on_index_failure(const Env& env);

}  // namespace quorv::gw

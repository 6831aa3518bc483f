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
  enum class Kind { Required, InvalidSocketAddr, WebsiteDomainMissing, ReplicatedIndex, InvalidUrl };
  Kind kind;
  std::string name;    // the variable, for Required and InvalidUrl
  std::string detail;  // what is wrong with the URL, for InvalidUrl

  std::string to_string() const;
};

// The object index's node. The gate below refuses all but one loopback voter for now.
struct IndexSettings {
  std::uint64_t id = 1;              // QUORV_S3_INDEX_ID
  std::optional<std::string> peers;  // QUORV_S3_INDEX_PEERS, unless blank
  std::string listen;                // QUORV_S3_INDEX_LISTEN as written; blank: "127.0.0.1:0"
};

// The memory budget of request buffers (QUORV_S3_MEMORY_BUDGET_MIB; by default 512 MiB, or a
// quarter of physical memory when that is less, at least 64 MiB) and how long a request waits for
// room in it before it is refused (QUORV_S3_MEMORY_WAIT_MS, default 10 s).
struct MemorySettings {
  std::uint64_t budget_bytes = 0;
  std::chrono::milliseconds wait{10'000};
};

// The proxy to outside providers (QUORV_S3_PROXY: only exactly "0" switches it off) and how often
// its catalog is fetched (QUORV_S3_PROXY_FEED_INTERVAL_SECS; 0 or unset: 15 s).
struct ProxySettings {
  bool enabled = true;
  std::chrono::seconds feed_interval{15};
};

// Every setting of the process, read from the environment once at start-up; the layers below
// start-up get the parts they need as plain values.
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
  IndexSettings index;
  MemorySettings memory;
  ProxySettings proxy;
  std::chrono::seconds maintenance_interval{30};  // QUORV_S3_MAINTENANCE_SECS
  // QUORV_S3_EXIT_ON_INDEX_FAILURE: only exactly "0" keeps the process running when the object
  // index stops accepting writes.
  bool exit_on_index_failure = true;

  // Reads the variables in a fixed order; the first failure is returned.
  static std::expected<Config, ConfigError> from_env(const Env& env);
  static std::expected<Config, ConfigError> from_env() { return from_env(Env::process()); }
};

// Refuses a peer list or a Raft listener that is not on a loopback address.
std::expected<void, ConfigError> require_single_node_index(const IndexSettings& index);

}  // namespace quorv::gw

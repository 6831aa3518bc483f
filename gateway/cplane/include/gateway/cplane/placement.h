// Which blob servers hold each placement group, from the control plane, as an immutable snapshot
// behind a shared handle that a background task refreshes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include "base/async/task.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/http/client.h"

namespace quorv::gw {

// A placement announcing more groups than this is refused as unreadable.
inline constexpr std::int64_t kMaxPgCount = 1'048'576;

struct Placement {
  std::vector<std::vector<std::string>> replicas;  // per group, "host:port" in document order
  std::vector<std::uint64_t> epochs;                // per group, the writer epoch (0 if none)
  std::uint32_t pg_count = 0;

  // At least one group has a replica.
  bool placed() const;
};

// Reads a placement document strictly (every key required, a key twice or a wrong type fails).
std::expected<Placement, std::string> parse_placement(std::string_view body);

// One GET of "{base}/v1/object-storage/placement". It does not judge whether the result is placed.
Task<std::expected<Placement, std::string>> fetch_placement(const HttpClient& client,
                                                                              std::string base_url,
                                                                              std::string token);

struct PlacementWait {
  int attempts = 40;
  std::chrono::milliseconds pause{2'000};
};

// Start-up: fetches until some group is placed, pausing after each failed or unplaced attempt.
// Fails with "no object-storage placement available from the cplane".
Task<std::expected<Placement, std::string>> wait_for_placement(const HttpClient& client,
                                                                                 std::string base_url,
                                                                                 std::string token,
                                                                                 PlacementWait wait = {});

// Copies share one snapshot slot. Snapshots handed out never change.
class PlacementHandle {
 public:
  explicit PlacementHandle(Placement initial);

  std::shared_ptr<const Placement> current() const;
  void store(Placement placement);

  // Starts the detached refresh task on `executor`: every `interval` (measured from the end of
  // the previous attempt) it fetches and stores a placed answer; failures and unplaced answers
  // keep the last good snapshot.
  void spawn_refresh(boost::asio::any_io_executor executor, std::string base_url, std::string token,
                     std::chrono::milliseconds interval, HttpClient client) const;

 private:
  struct Slot {
    mutable std::shared_mutex mu;
    std::shared_ptr<const Placement> current;
  };
  std::shared_ptr<Slot> slot_;
};

}  // namespace quorv::gw

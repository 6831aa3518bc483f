// The object domains under which buckets are addressed virtual-host style: pinned by the
// configuration, or taken from the control plane and refreshed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include "base/async/task.h"

#include <chrono>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/http/client.h"

namespace quorv::gw {

using DomainList = std::vector<std::string>;

// Trims Unicode white space and trailing dots, drops empty entries, lower-cases ASCII letters and
// drops repeats, keeping the order of first occurrence.
DomainList normalize(DomainList domains);

// Reads an object-storage settings document strictly; returns the normalised "objectDomains".
std::expected<DomainList, std::string> parse_settings(std::string_view body);

// One GET of "{base without trailing slashes}/v1/object-storage-settings", 10 s for the whole request.
Task<std::expected<DomainList, std::string>> fetch_domains(const HttpClient& client,
                                                                            std::string base_url,
                                                                            std::string token);

class DomainHandle {
 public:
  // Pinned when `configured` is not empty; the list is kept as given.
  explicit DomainHandle(DomainList configured);

  std::shared_ptr<const DomainList> current() const;
  bool pinned() const { return pinned_; }
  void store(DomainList domains);

  // Start-up: fetches once (also when pinned) and takes the answer unless pinned, logging as it goes.
  Task<void> load_at_startup(const HttpClient& client, std::string base_url, std::string token);

  // Pinned: logs that and starts nothing. Otherwise a detached task fetches at once and then every
  // `interval` after the end of each attempt, storing a list that differs from the current one.
  void spawn_refresh(boost::asio::any_io_executor executor, HttpClient client, std::string base_url,
                     std::string token, std::chrono::milliseconds interval = std::chrono::seconds(15)) const;

 private:
  struct Slot {
    mutable std::shared_mutex mu;
    std::shared_ptr<const DomainList> current;
  };
  std::shared_ptr<Slot> slot_;
  bool pinned_ = false;
};

}  // namespace quorv::gw

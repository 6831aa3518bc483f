// The catalog feed: the one task that writes the proxy catalog. It fetches the control plane's
// catalog document at once and then one interval after each fetch ends, so fetches never overlap;
// a good document replaces the catalog whole, and any failure keeps the last good one.
#pragma once

#include "proxy/catalog.h"
#include "proxy/provider/http_client.h"

#include "base/async/task.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quorv::proxy::feed {

// Bounds of the feed's own request, so that a hung or endless answer cannot stop every later
// refresh. The shared client itself sets none.
struct FeedLimits {
  std::chrono::milliseconds timeout{10'000};
  std::uint64_t max_body = 16u << 20;
};

// "{base}/v1/object-storage-proxy/catalog", every trailing "/" of the base dropped first.
std::string catalog_url(std::string_view base_url);

// One refresh. The error text is what the WARN event carries; the catalog is then untouched.
Task<std::expected<void, std::string>> fetch_and_swap(const HttpClient& client, CatalogHandle& catalog,
                                                       std::string_view base_url, std::string_view token,
                                                       const FeedLimits& limits = {});

// Never returns; ends when its runtime stops.
Task<void> run(HttpClient client, std::shared_ptr<CatalogHandle> catalog, std::string base_url, std::string token,
               std::chrono::milliseconds interval, FeedLimits limits = {});

}  // namespace quorv::proxy::feed

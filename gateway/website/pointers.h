// Site pointers: the control plane's record of where a static site's files lie, fetched on demand
// by the requests that need one and kept per process in a cache that reuses a pointer for 5
// seconds and keeps the last good one for as long as the control plane fails.
#pragma once

#include "gateway/cplane/cplane_calls.h"
#include "gateway/route/app_state.h"
#include "gateway/http/client.h"
#include "gateway/http/request.h"

#include "base/json_strict.h"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorv::gw {

struct SitePointer {
  std::string project;                   // kept, not used by the endpoint
  std::string bucket;                    // holds the site's files
  std::optional<std::string> prefix;     // absent while the site is not ready
  bool spa = false;                      // route-shaped misses get the site's index.html
  std::optional<std::string> not_found;  // relative key of the 404 page for other misses
  std::vector<std::string> immutable;    // glob patterns of long-lived assets

  bool operator==(const SitePointer&) const = default;
};

// The control plane's JSON object. Unknown keys are ignored; a repeated key, a wrong type (null
// only for "prefix" and "notFound"), a missing "project" or "bucket" or anything after the object
// rejects it.
std::expected<SitePointer, JsonError> parse_site_pointer(std::string_view body);

inline constexpr std::chrono::seconds kPointerFreshFor{5};
inline constexpr std::chrono::seconds kPointerFetchLimit{5};

// Last good pointer per app id: no bound, no expiry; an entry is only replaced by a newer pointer.
// The lock is held for the look-up and copy or the insert, never across a wait.
class PointerCache {
 public:
  using Clock = std::chrono::steady_clock;
  // `now` is the cache's clock (tests move it by hand).
  explicit PointerCache(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  struct Entry {
    SitePointer pointer;
    bool fresh = false;  // stored less than 5 whole seconds ago
  };
  std::optional<Entry> get(std::string_view app_id) const;
  void put(std::string app_id, SitePointer pointer);

 private:
  struct Stored {
    SitePointer pointer;
    Clock::time_point at;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::function<Clock::time_point()> now_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Stored, Hash, std::equal_to<>> entries_;
};

// The endpoint's state. Copies share the cache, the HTTP client and every handle of `s3_state`.
struct WebsiteState {
  // A pointer or none, as the control plane answered; CplaneBusy when the process's cap on
  // control-plane calls refused the fetch, so nothing was learnt.
  using Lookup = std::expected<std::optional<SitePointer>, CplaneBusy>;

  AppState s3_state;           // its index_store and blob_store serve the objects
  std::string website_domain;  // trimmed and lower-cased by the configuration
  std::string cplane_url;
  std::string cplane_token;
  std::shared_ptr<PointerCache> pointer_cache;
  HttpClient http_client;  // 5 s for the whole exchange
  // Fetches under way, so that overlapping requests for one site share one; the calls count
  // against `s3_state.cplane_calls`.
  JoinedCalls<Lookup> fetches;

  // Fails only when no HTTP client can be built.
  static std::expected<WebsiteState, std::string> create(AppState s3_state, std::string website_domain,
                                                         std::string cplane_url, std::string cplane_token,
                                                         std::shared_ptr<PointerCache> cache = nullptr);

  // GET {cplane_url}/v1/object-storage/static-sites/{app id}, the id as one encoded path segment,
  // made once for all fetches of the id that overlap, counted against the share of `client`
  // (Request::client). Nothing on any failure of the control plane; a transport failure logs a
  // WARN, a non-2xx status a DEBUG event. A refusal at the cap is logged by the cap.
  Task<Lookup> fetch(std::string app_id, std::string client = {}) const;
  // Caches pointers that have a prefix; others are never cached.
  void remember(std::string_view app_id, const SitePointer& pointer) const;
  // A fresh cached pointer as is; else a fetched one; else the stale one, if any; else what the
  // fetch found (none, or busy).
  Task<Lookup> resolve(std::string app_id, std::string client = {}) const;

 private:
  Task<Lookup> ask(const std::string& app_id, const CplaneAsker& asker) const;
};

}  // namespace quorv::gw

// The proxy catalog: every proxied tenant bucket and every accepted tenant key, built whole from
// the control plane's catalog document and never changed afterwards. A refresh builds a new one
// and swaps it into the CatalogHandle; readers keep the snapshot they took.
#pragma once

#include "proxy/model.h"
#include "proxy/text_map.h"

#include "base/json_strict.h"

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::proxy {

// The control plane's document, as read; strings unchanged.
struct FeedBackend {
  std::string id;
  std::string endpoint;
  std::string region;
  std::string access_key;
  std::string secret_key;
  Addressing addressing = Addressing::PathStyle;
  bool verifies_payload_hash = false;
};

struct FeedBucket {
  std::string name;
  std::string project;
  std::string backend;
  std::string physical_name;
};

struct FeedKey {
  std::string access_key;
  std::string secret;
  std::string project;
};

struct CatalogFeed {
  std::vector<FeedBackend> backends;
  std::vector<FeedBucket> buckets;
  std::vector<FeedKey> keys;
};

// Exactly one JSON document with the three arrays. Unlisted members are ignored at every level; a
// listed member twice in one object, a missing one, one of the wrong type (null included) or an
// unknown "addressing" fails the whole document.
std::expected<CatalogFeed, JsonError> parse_feed(std::string_view text);

struct CatalogError {
  enum class Kind : std::uint8_t {
    UnknownBackend,  // "bucket '{bucket}' references unknown backend '{backend}'"
    Feed,            // "a malformed cplane catalog feed: {message}"
  };
  Kind kind;
  std::string bucket;   // UnknownBackend
  std::string backend;  // UnknownBackend
  std::string message;  // Feed
};

std::string to_string(const CatalogError& e);

struct Catalog {
  TextMap<BucketRef> buckets;  // by tenant name, exact
  TextMap<TenantKey> keys;     // by access key, exact

  // Validates and builds; the first refusal wins and nothing of the partial build survives.
  static std::expected<Catalog, CatalogError> from_feed(const CatalogFeed& feed);

  const BucketRef* bucket(std::string_view tenant_name) const;
  const TenantKey* key(std::string_view access_key) const;
};

// The current catalog. The lock is held only to copy or swap the pointer, never across a wait, so
// a plain mutex serves readers on any thread.
class CatalogHandle {
 public:
  explicit CatalogHandle(Catalog initial) : current_(std::make_shared<const Catalog>(std::move(initial))) {}

  std::shared_ptr<const Catalog> snapshot() const {
    std::lock_guard lock(mu_);
    return current_;
  }

  // The old catalog is freed when its last snapshot goes, outside the lock.
  void replace(std::shared_ptr<const Catalog> next) {
    std::unique_lock lock(mu_);
    current_.swap(next);
    lock.unlock();
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Catalog> current_;
};

}  // namespace quorv::proxy

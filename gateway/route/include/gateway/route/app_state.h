// The state shared by the S3 router, its layers and the operation handlers. Start-up builds it once;
// every handler gets a shared handle, and the objects behind the handles guard their own state.
#pragma once

#include "base/async/fair_pool.h"
#include "gateway/blob/blobs.h"
#include "gateway/blob/inflight.h"
#include "base/memory_budget.h"
#include "gateway/cplane/buckets.h"
#include "gateway/cplane/cplane_calls.h"
#include "gateway/cplane/domains.h"
#include "gateway/cplane/keys.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorv::gw {

class IndexStore;
class ProxyGate;

struct AppState {
  std::shared_ptr<IndexStore> index_store;
  std::shared_ptr<Blobs> blob_store;
  std::shared_ptr<BucketResolver> bucket_resolver;
  std::shared_ptr<KeyResolver> key_resolver;
  DomainHandle object_domains{DomainList{}};
  std::optional<std::string> internal_token;
  std::vector<std::string> cors_origins;
  std::shared_ptr<ProxyGate> proxy_state;  // absent when the proxy is switched off
  // Blobs stored by writes whose rows are not recorded yet; maintenance spares them.
  std::shared_ptr<InflightBlobs> inflight = InflightBlobs::create();
  // The room of the stripe and stream buffers of every request, process-wide.
  std::shared_ptr<MemoryBudget> memory = MemoryBudget::create();
  // The cap on control-plane calls that requests cause, shared by the resolvers and the website.
  std::shared_ptr<CplaneCalls> cplane_calls = CplaneCalls::create();
  // Where listings of megabytes are built, away from the connections' workers; none: on the
  // request's own worker.
  std::shared_ptr<async::FairPool> page_builders;
};

// What the state is assembled from: start-up and the test stack make these first.
struct AppParts {
  std::shared_ptr<IndexStore> index_store;
  PlacementHandle placement{Placement{}};
  std::string cplane_url;
  std::string cplane_token;
  KeyResolver::StaticKeys static_keys;
  HttpLimits cplane_limits;  // of the bucket and key lookups
  std::shared_ptr<CplaneCalls> cplane_calls;  // none: one of the default cap
  DomainHandle object_domains{DomainList{}};
  std::optional<std::string> internal_token;
  std::vector<std::string> cors_origins;
};

// The state over its parts (the proxy stays switched off); fails with the text of a
// control-plane client that cannot be made.
std::expected<std::shared_ptr<AppState>, std::string> assemble_app_state(AppParts parts);

}  // namespace quorv::gw

// The state shared by the S3 router, its layers and the operation handlers. Start-up builds it once;
// every handler gets a shared handle, and the objects behind the handles guard their own state.
#pragma once

#include "gateway/blob/blobs.h"
#include "gateway/blob/inflight.h"
#include "gateway/cplane/buckets.h"
#include "gateway/cplane/domains.h"
#include "gateway/cplane/keys.h"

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
};

}  // namespace quorv::gw

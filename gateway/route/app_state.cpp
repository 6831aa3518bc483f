/*
 * Builds the gateway's shared AppState out of its configured parts. The bucket and key resolvers
 * are created first, since either can fail with an error text, and the state is made only once
 * both exist.
 */
#include "gateway/route/app_state.h"

#include <algorithm>
#include <thread>

namespace quorv::gw {

std::expected<std::shared_ptr<AppState>, std::string> assemble_app_state(AppParts parts) {
  // One CplaneCalls object, given or created here, is shared by both resolvers and the state, so
  // it is copied to each resolver and moved only at the end.
  auto calls = parts.cplane_calls ? std::move(parts.cplane_calls) : CplaneCalls::create();
  auto buckets = BucketResolver::create(parts.cplane_url, parts.cplane_token, parts.cplane_limits, calls);
  if (!buckets) return std::unexpected(buckets.error());
  KeyResolverOptions key_options;
  key_options.limits = parts.cplane_limits;
  key_options.calls = calls;
  // The static keys are moved into the key resolver; `parts` no longer holds them afterwards.
  auto keys = KeyResolver::create(parts.cplane_url, parts.cplane_token, std::move(parts.static_keys), key_options);
  if (!keys) return std::unexpected(keys.error());

  auto state = std::make_shared<AppState>();
  state->index_store = std::move(parts.index_store);
  state->blob_store = std::make_shared<Blobs>(std::move(parts.placement));
  state->bucket_resolver = std::move(*buckets);
  state->key_resolver = std::move(*keys);
  state->object_domains = std::move(parts.object_domains);
  state->internal_token = std::move(parts.internal_token);
  state->cors_origins = std::move(parts.cors_origins);
  state->cplane_calls = std::move(calls);
  // A quarter of the cores: a flood of listings slows the rest of the process little.
  state->page_builders = std::make_shared<async::FairPool>(std::max(1u, std::thread::hardware_concurrency() / 4));
  return state;
}

}  // namespace quorv::gw

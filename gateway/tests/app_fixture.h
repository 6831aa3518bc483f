// The gateway's state for the test harnesses: over a single-voter index node (index_fixture.h),
// one placement group of fixture blob servers and a fixture control plane.
#pragma once

#include "gateway/frame/app_state.h"
#include "gateway/index/index_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "index_fixture.h"
#include "testing/control_plane.h"

namespace quorv::gw::testing {

// The gateway's state over `node`: one placement group held by `blob_addresses`, buckets and keys
// from `cplane`, and `internal_token`.
inline std::shared_ptr<AppState> app_state_over(std::shared_ptr<ruvel::Node> node,
                                                const std::vector<std::string>& blob_addresses,
                                                const quorv::testing::ControlPlane& cplane,
                                                std::string_view internal_token, HttpLimits limits = {}) {
  auto state = std::make_shared<AppState>();
  state->index_store = std::make_shared<IndexStore>(std::move(node));
  Placement placement;
  placement.pg_count = 1;
  placement.replicas = {blob_addresses};
  placement.epochs = {0};
  state->blob_store = std::make_shared<Blobs>(PlacementHandle(std::move(placement)));
  state->bucket_resolver = *BucketResolver::create(cplane.url(), cplane.token(), limits);
  state->key_resolver = *KeyResolver::create(cplane.url(), cplane.token(), {});
  state->internal_token = std::string(internal_token);
  return state;
}

}  // namespace quorv::gw::testing

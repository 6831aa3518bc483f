// What the gateway test harnesses share: a single-voter index node and an application state over
// it, one placement group of fixture blob servers and a fixture control plane.
#pragma once

#include "gateway/app_state.h"
#include "gateway/index_store.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/control_plane.h"
#include "testing/run.h"

namespace quorv::gw::testing {

// A node that leads its own one-voter group on loopback, driven by `io` (run by another thread).
// `tables`: false leaves it without the index tables, so every index read fails.
inline std::shared_ptr<ruvel::Node> start_index_node(boost::asio::io_context& io, const std::filesystem::path& dir,
                                                     bool tables = true) {
  ruvel::NodeConfig config{
      .id = 1,
      .listener = boost::asio::ip::tcp::acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0}),
      .data_dir = dir};
  auto built = quorv::testing::run_on(io, ruvel::Node::build(std::move(config)));
  EXPECT_TRUE(built.has_value()) << built.error().to_string();
  if (!built) return nullptr;
  auto node = std::shared_ptr<ruvel::Node>(std::move(*built));
  std::vector<std::pair<std::uint64_t, boost::asio::ip::tcp::endpoint>> voters{{1, node->addr()}};
  EXPECT_TRUE(quorv::testing::run_on(io, node->initialize_voters(voters)));
  EXPECT_TRUE(quorv::testing::run_on(io, node->wait_for_leader(std::chrono::seconds(10))));
  node->set_write_timeout(std::chrono::seconds(10));
  if (tables) {
    EXPECT_TRUE(quorv::testing::run_on(io, ensure_index_tables(*node)).has_value());
  }
  return node;
}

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

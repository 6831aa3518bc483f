// A single-voter database node on a temporary directory, elected and holding the index tables,
// with an io_context thread to run coroutines on from the test thread.
#pragma once

#include "gateway/index/index_store.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <future>
#include <thread>

#include "ruvel/temp_dir.h"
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

class IndexFixture : public ::testing::Test {
 protected:
  IndexFixture()
      : dir_(*ruvel::TempDir::create("gw-index-")),
        work_(boost::asio::make_work_guard(io_)),
        thread_([this] { io_.run(); }) {
    node_ = start_index_node(io_, dir_.path());
    index_ = std::make_shared<IndexStore>(node_);
  }

  ~IndexFixture() override {
    run(node_->shutdown());
    index_.reset();
    node_.reset();
    work_.reset();
    thread_.join();
  }

  template <class T>
  T run(Task<T> task) {
    return quorv::testing::run_on(io_, std::move(task));
  }

  boost::asio::io_context& io() { return io_; }

  ruvel::TempDir dir_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<ruvel::Node> node_;
  std::shared_ptr<IndexStore> index_;
};

}  // namespace quorv::gw::testing

// A single-voter database node on a temporary directory, elected and holding the index tables,
// with an io_context thread to run coroutines on from the test thread.
#pragma once

#include "gateway/index/index_store.h"
#include "gateway/stack/gateway_stack.h"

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

class IndexFixture : public ::testing::Test {
 protected:
  IndexFixture()
      : dir_(*ruvel::TempDir::create("gw-index-")),
        work_(boost::asio::make_work_guard(io_)),
        thread_([this] { io_.run(); }) {
    auto node = start_index_node(io_, dir_.path());
    EXPECT_TRUE(node) << node.error();
    node_ = node.value_or(nullptr);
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

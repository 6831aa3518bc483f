// A fixture control plane plus an io_context to run the clients on.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <thread>

#include "gateway/http/client.h"
#include "testing/control_plane.h"
#include "testing/run.h"

namespace quorv::gw::testing {

class CplaneTest : public ::testing::Test {
 protected:
  CplaneTest() {
    auto started = quorv::testing::ControlPlane::start();
    EXPECT_TRUE(started) << started.error();
    cp = std::move(*started);
  }

  template <class T>
  T run(Task<T> task) {
    return quorv::testing::run_until_done(io, std::move(task));
  }

  // Runs the io_context until `done` holds or `limit` passes.
  template <class Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void set_state(std::string_view json) { ASSERT_TRUE(cp->set_state(json)); }

  // A URL on which nothing listens.
  static std::string dead_url() {
    boost::asio::io_context ctx;
    boost::asio::ip::tcp::acceptor a(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = a.local_endpoint().port();
    a.close();
    return "http://127.0.0.1:" + std::to_string(port);
  }

  std::unique_ptr<quorv::testing::ControlPlane> cp;
  boost::asio::io_context io;
};

}  // namespace quorv::gw::testing

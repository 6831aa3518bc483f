// A fixture control plane plus an io_context to run the clients on.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "gateway/http/client.h"
#include "testing/closed_port.h"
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

  // Runs the io_context until `done` holds or `limit` passes; the limit only ends a wait that
  // failed, so it leaves a loaded machine room.
  template <class Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return quorv::testing::run_io_until(io, std::move(done), limit);
  }

  // Starts `task` on the io_context, which run_until runs; its result lands in the returned slot.
  template <class T>
  std::shared_ptr<std::optional<T>> start(Task<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(io, std::move(task), [out](std::exception_ptr e, T value) {
      if (!e) out->emplace(std::move(value));
    });
    return out;
  }

  void set_state(std::string_view json) { ASSERT_TRUE(cp->set_state(json)); }

  // A URL on which nothing listens.
  std::string dead_url() const { return "http://" + closed_.address(); }

  std::unique_ptr<quorv::testing::ControlPlane> cp;
  boost::asio::io_context io;

 private:
  quorv::testing::ClosedPort closed_;
};

}  // namespace quorv::gw::testing

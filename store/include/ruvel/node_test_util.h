// Helpers for node tests and benchmarks: an executor on its own thread, running coroutines to
// completion from the test thread, a record type, and nodes built on temporary directories.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ruvel/entity.h"
#include "ruvel/node.h"

namespace ruvel::test {

namespace asio = boost::asio;

// An io_context run by one background thread until the runner is destroyed.
class Runner {
 public:
  // The guard keeps run() from returning while no work is queued, so the thread is still there for
  // later coroutines.
  Runner() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Runner() {
    // Without this reset, run() would never return and the join would hang. Work still pending
    // after it is waited for, so a coroutine that never ends blocks here.
    work_.reset();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    // The optional spares T a default constructor. The closure is a temporary, but it lives until
    // this blocking call returns, so its captured references stay valid while the coroutine runs.
    run([&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }());
    return std::move(*out);
  }
  // Must not be called from the runner's own thread: get() would block the only thread that can
  // finish the task. An exception thrown by the task is rethrown here.
  void run(asio::awaitable<void> task) {
    std::promise<void> done;
    asio::co_spawn(io_, std::move(task), [&done](std::exception_ptr e) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value();
      }
    });
    done.get_future().get();
  }

 private:
  // Declaration order matters: the guard and the thread both use io_, so it is built first and the
  // thread last.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

struct Item {
  static constexpr std::string_view TABLE = "item";
  std::string id;
  std::string grp;
  std::int64_t n = 0;

  // by_grp covers exactly grp, so rows_by_column on grp goes through the index, while a lookup on
  // n scans.
  static TableDef table_def() {
    return table_def_or_die(TableDef::make(TABLE,
                                           {{"id", ColumnType::Text, true},
                                            {"grp", ColumnType::Text, true},
                                            {"n", ColumnType::Int, true}},
                                           {"id"}))
        .with_index("by_grp", {"grp"}, false);
  }
  Row to_row() const {
    Row row;
    row.emplace("id", Value::Text(id));
    row.emplace("grp", Value::Text(grp));
    row.emplace("n", Value::Int(n));
    return row;
  }
  static std::expected<Item, RuvelError> from_row(Row row) {
    Item it;
    auto id = take_field<std::string>(row, "id");
    if (!id) return std::unexpected(id.error());
    it.id = std::move(*id);
    auto grp = take_field<std::string>(row, "grp");
    if (!grp) return std::unexpected(grp.error());
    it.grp = std::move(*grp);
    auto n = take_field<std::int64_t>(row, "n");
    if (!n) return std::unexpected(n.error());
    it.n = *n;
    return it;
  }
  bool operator==(const Item&) const = default;
};
static_assert(Entity<Item>);

// Port 0 lets the system pick a free port. The acceptor is bound and listening on return, as
// NodeConfig requires; a port in use throws.
inline asio::ip::tcp::acceptor loopback_listener(asio::io_context& io, std::uint16_t port = 0) {
  return asio::ip::tcp::acceptor(
      io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

inline NodeConfig node_config(asio::io_context& io, std::uint64_t id,
                              const std::filesystem::path& dir, std::uint16_t port = 0) {
  return NodeConfig{.id = id, .listener = loopback_listener(io, port), .data_dir = dir};
}

// The node keeps using the runner's executor, so destroy it before the runner.
inline std::expected<std::unique_ptr<Node>, RuvelError> build_node(Runner& r, NodeConfig config) {
  return r.run(Node::build(std::move(config)));
}

}  // namespace ruvel::test

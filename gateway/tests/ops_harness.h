// The gateway's S3 entry points over a single-voter index node, one in-memory blob server and a
// fixture control plane. Requests carry the internal token for project "p1" unless told otherwise.
#pragma once

#include "app_fixture.h"
#include "blob/stripe_writer.h"
#include "gateway/frame/authenticate.h"
#include "gateway/ops/routes.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <thread>

#include "base/crypto.h"
#include "ruvel/temp_dir.h"
#include "testing/blob_server.h"
#include "testing/control_plane.h"
#include "testing/run.h"

namespace quorv::gw::testing {

inline constexpr std::string_view kOpsCplaneState = R"({
  "projects": {"p1": [{"spec": {"name": "b1"}}, {"spec": {"name": "b2"}}],
               "p2": [{"spec": {"name": "other"}}]}})";

class OpsHarness : public ::testing::Test {
 protected:
  // `tables`: false leaves the node without index tables, so every index read fails.
  explicit OpsHarness(bool tables = true)
      : dir_(*ruvel::TempDir::create("gw-ops-")), work_(boost::asio::make_work_guard(io_)),
        thread_([this] { io_.run(); }) {
    node_ = start_index_node(io_, dir_.path(), tables);
    blob_server_ = std::move(*quorv::testing::BlobServer::start());
    cplane_ = std::move(*quorv::testing::ControlPlane::start());
    EXPECT_TRUE(cplane_->set_state(kOpsCplaneState));
    state_ = app_state_over(node_, {blob_server_->address()}, *cplane_, "internal-tok",
                            HttpLimits{std::chrono::milliseconds(1000), std::chrono::milliseconds(5000)});
    entry_ = handlers::entry_points(state_);
  }

  ~OpsHarness() override {
    run(node_->shutdown());
    state_.reset();
    entry_ = {};
    node_.reset();
    work_.reset();
    thread_.join();
  }

  template <class T>
  T run(Task<T> task) {
    return quorv::testing::run_on(io_, std::move(task));
  }

  // One request through the entry point of its method, as project `project` by internal token.
  Response send(std::string method, std::string target, std::string body = {}, HeaderList extra = {},
                std::string project = "p1") {
    StringBodyReader reader(std::move(body));
    Request req;
    req.method = method;
    req.target = std::move(target);
    req.headers = {{"host", "s3.test"}, {"x-quorv-internal", "internal-tok"}, {"x-quorv-project", project}};
    req.headers.insert(req.headers.end(), extra.begin(), extra.end());
    req.body = &reader;
    const Handler* h = method == "PUT"      ? &entry_.put
                       : method == "POST"   ? &entry_.post
                       : method == "DELETE" ? &entry_.del
                       : method == "GET"    ? &entry_.get
                                            : &entry_.head;
    return run((*h)(req));
  }

  // An object written straight to the blob server and the index, in stripes of `stripe`.
  S3Object seed(std::string bucket, std::string key, std::string_view data, std::size_t stripe = kStripeSize,
                std::string content_type = "text/plain") {
    auto stored = run(store_bytes(state_->blob_store, *state_->inflight, data, stripe));
    EXPECT_TRUE(stored.has_value());
    S3Object row;
    row.id = S3Object::oid(bucket, key);
    row.bucket = std::move(bucket);
    row.key = std::move(key);
    row.size = static_cast<std::int64_t>(stored->size);
    row.etag = stored->etag;
    row.content_type = std::move(content_type);
    row.set_manifest(stored->manifest);
    row.created_at = 1;
    EXPECT_TRUE(run(state_->index_store->put(row)).has_value());
    stored->registration.settle();
    return row;
  }

  // The data of a manifest, read from the blob server.
  std::string data_of(const std::vector<BlobRef>& manifest) const {
    std::string out;
    for (const auto& ref : manifest) {
      auto blob = blob_server_->blob(ref.pg, ref.blob);
      EXPECT_TRUE(blob.has_value());
      if (blob) out.append(blob->begin(), blob->end());
    }
    return out;
  }

  std::optional<S3Object> object(std::string_view bucket, std::string_view key) const {
    return state_->index_store->get(bucket, key).value();
  }

  static std::string md5_hex(std::string_view data) { return hex_lower(md5(data)); }

  ruvel::TempDir dir_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<ruvel::Node> node_;
  std::unique_ptr<quorv::testing::BlobServer> blob_server_;
  std::unique_ptr<quorv::testing::ControlPlane> cplane_;
  std::shared_ptr<AppState> state_;
  EntryPoints entry_;
};

// Text of one element of an XML answer (first occurrence), or "".
inline std::string xml_text(std::string_view doc, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const auto a = doc.find(open);
  if (a == std::string_view::npos) return {};
  const auto b = doc.find(close, a);
  if (b == std::string_view::npos) return {};
  return std::string(doc.substr(a + open.size(), b - a - open.size()));
}

// A deterministic byte pattern.
inline std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace quorv::gw::testing

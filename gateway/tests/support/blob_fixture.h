// Fixture blob servers and the Blobs over them, for the tests of the blob path.
#pragma once

#include "blob/object_stream.h"
#include "blob/stripe_writer.h"
#include "gateway/blob/blobs.h"
#include "gateway/index/records.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/blob_server.h"
#include "testing/run.h"

namespace quorv::gw::testing {

using quorv::testing::BlobServer;
using quorv::testing::run_until_done;

// `n` blob servers, started.
inline std::vector<std::unique_ptr<BlobServer>> servers(int n) {
  std::vector<std::unique_ptr<BlobServer>> out;
  for (int i = 0; i < n; ++i) {
    auto s = BlobServer::start();
    EXPECT_TRUE(s) << s.error();
    out.push_back(std::move(*s));
  }
  return out;
}

// One group holding the given servers, at `epoch`.
inline Blobs one_group(const std::vector<std::unique_ptr<BlobServer>>& replicas, std::uint64_t epoch = 0,
                       std::shared_ptr<BackgroundBudget> background = nullptr) {
  // The group count, replica lists and epochs must agree: one group means one entry in each, with
  // every server a replica of it. Only addresses are taken, so the caller must keep the servers
  // alive while the result is used.
  Placement p;
  p.pg_count = 1;
  p.replicas.resize(1);
  for (const auto& s : replicas) p.replicas[0].push_back(s->address());
  p.epochs = {epoch};
  return Blobs(PlacementHandle(std::move(p)), {}, std::move(background));
}

inline std::uint64_t stored_size(const S3Object& object) { return static_cast<std::uint64_t>(object.size); }

// One blob server holding the one placement group, with the registry of blobs in flight.
struct BlobServerFixture {
  // Declared before blobs, so it is destroyed after the fixture drops its own hold on them.
  std::unique_ptr<BlobServer> server;
  std::shared_ptr<const Blobs> blobs;
  std::shared_ptr<InflightBlobs> inflight = InflightBlobs::create();

  BlobServerFixture() {
    auto s = BlobServer::start();
    EXPECT_TRUE(s) << s.error();
    server = std::move(*s);
    Placement p;
    p.pg_count = 1;
    p.replicas = {{server->address()}};
    p.epochs = {0};
    blobs = std::make_shared<const Blobs>(PlacementHandle(std::move(p)));
  }

  // A read that fails midway returns the bytes received so far and puts the error in `failure`,
  // which is left untouched on success. Without `failure`, a short result is the only sign.
  std::string read_all(const S3Object& object, std::uint64_t start, std::uint64_t end,
                       std::string* failure = nullptr) {
    boost::asio::io_context io;
    // The lambda captures by reference and its closure is a temporary, so the task must finish
    // inside this full expression; run_until_done is what drives it there.
    return run_until_done(io, [&]() -> Task<std::string> {
      auto body = (co_await stream_object(blobs, object.manifest(), stored_size(object), start, end)).value();
      std::string out;
      while (true) {
        auto piece = co_await body->next();
        if (!piece) {
          if (failure) *failure = piece.error();
          break;
        }
        // An empty piece marks the end of the body, not an error.
        if (piece->empty()) break;
        out += piece->bytes;
      }
      co_return out;
    }());
  }
};

// Turns the outcome of a striped write into the record read_all takes; fields not set here keep
// their defaults.
inline S3Object object_of(const StripedData& data) {
  S3Object o;
  o.size = static_cast<std::int64_t>(data.size);
  o.etag = data.etag;
  o.set_manifest(data.manifest);
  return o;
}

}  // namespace quorv::gw::testing

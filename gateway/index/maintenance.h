// Background repair and reclaim of blobs. On the node whose leadership a quorum confirms, each pass
// compares what the index references with what every replica of every placement group lists,
// copies referenced blobs to replicas that lack them, and deletes blobs that no row references
// once two consecutive passes found them so, after announcing the batch in a delete manifest.
//
// Blobs that writes of this process are still storing count as referenced (InflightBlobs). A pass
// that meets an unreadable manifest deletes nothing: it cannot tell which blobs that row holds.
#pragma once

#include "gateway/blob/inflight.h"
#include "gateway/cplane/placement.h"
#include "gateway/http/request.h"
#include "gateway/index/index_store.h"

#include "blobwire/client.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace quorv::gw {

struct MaintenancePass {
  std::uint64_t repaired = 0;   // replica copies written
  std::uint64_t reclaimed = 0;  // replica deletions that succeeded
  bool operator==(const MaintenancePass&) const = default;
};

class Maintenance : public std::enable_shared_from_this<Maintenance> {
 public:
  using Candidate = std::pair<std::uint32_t, Uuid>;

  static std::shared_ptr<Maintenance> create(std::shared_ptr<IndexStore> index,
                                             PlacementHandle placement,
                                             std::shared_ptr<InflightBlobs> inflight,
                                             blobwire::ClientLimits limits = {});

  // One pass; the error is its display text.
  Task<std::expected<MaintenancePass, std::string>> run_once();

  // Forever on `executor`: sleep `interval`, confirm leadership, run a pass, log the outcome.
  void spawn(boost::asio::any_io_executor executor, std::chrono::milliseconds interval);

  // Twice the node's largest election time-out.
  std::chrono::milliseconds leadership_timeout() const;

  std::set<Candidate> candidates() const;

 private:
  Maintenance(std::shared_ptr<IndexStore> index, PlacementHandle placement,
              std::shared_ptr<InflightBlobs> inflight, blobwire::ClientLimits limits)
      : index_(std::move(index)),
        placement_(std::move(placement)),
        inflight_(std::move(inflight)),
        limits_(limits) {}

  Task<void> loop(std::chrono::milliseconds interval);

  std::shared_ptr<IndexStore> index_;
  PlacementHandle placement_;
  std::shared_ptr<InflightBlobs> inflight_;
  blobwire::ClientLimits limits_;
  mutable std::mutex candidates_mu_;  // held only to take or put the set
  std::set<Candidate> candidates_;
};

}  // namespace quorv::gw

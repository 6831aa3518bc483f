// Background repair and reclaim of blobs. On the node whose leadership a quorum confirms, each pass
// compares what the index references with what every replica of every placement group lists,
// copies referenced blobs to replicas that lack them, and deletes blobs that no row references
// once two consecutive passes found them so, after announcing the batch in a delete manifest.
//
// Blobs that writes of this process are still storing count as referenced (InflightBlobs). A pass
// that meets an unreadable manifest deletes nothing: it cannot tell which blobs that row holds.
//
// A pass works through the placement groups in windows: it reads the object and part rows a page
// at a time, keeps only the references into the window, and narrows the window when they would
// outgrow the piece's budget; then it lists and sweeps the window's groups one by one. An index
// whose references fit one budget is read once per pass.
#pragma once

#include "gateway/blob/inflight.h"
#include "gateway/cplane/placement.h"
#include "gateway/http/request.h"
#include "gateway/index/index_store.h"

#include "blobwire/client.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorv::gw {

struct MaintenancePass {
  std::uint64_t repaired = 0;   // replica copies written
  std::uint64_t reclaimed = 0;  // replica deletions that succeeded
  bool operator==(const MaintenancePass&) const = default;
};

class Maintenance : public std::enable_shared_from_this<Maintenance> {
 public:
  using Candidate = std::pair<std::uint32_t, Uuid>;

  // Blob references a window holds at most (16 bytes each), unless one group alone has more.
  static constexpr std::size_t kPieceReferences = std::size_t{1} << 21;

  static std::shared_ptr<Maintenance> create(std::shared_ptr<IndexStore> index,
                                             PlacementHandle placement,
                                             std::shared_ptr<InflightBlobs> inflight,
                                             blobwire::ClientLimits limits = {},
                                             std::size_t piece_references = kPieceReferences);

  // One pass; the error is its display text.
  Task<std::expected<MaintenancePass, std::string>> run_once();

  // Forever on `executor`: sleep `interval`, confirm leadership, run a pass, log the outcome.
  void spawn(boost::asio::any_io_executor executor, std::chrono::milliseconds interval);

  // Twice the node's largest election time-out.
  std::chrono::milliseconds leadership_timeout() const;

  std::set<Candidate> candidates() const;

 private:
  struct Window;
  struct Sweep;

  Maintenance(std::shared_ptr<IndexStore> index, PlacementHandle placement,
              std::shared_ptr<InflightBlobs> inflight, blobwire::ClientLimits limits,
              std::size_t piece_references)
      : index_(std::move(index)),
        placement_(std::move(placement)),
        inflight_(std::move(inflight)),
        limits_(limits),
        piece_references_(piece_references) {}

  Task<void> loop(std::chrono::milliseconds interval);
  // The references of the rows into groups [first, end), `end` lowered to fit the budget.
  std::expected<Window, std::string> read_window(std::uint32_t first, std::uint32_t end,
                                                 bool log_unreadable) const;
  // Repairs the group's referenced blobs and notes its unreferenced ones.
  Task<void> sweep_group(const Placement& placement, std::uint32_t pg, const Window& window, Sweep& sweep) const;
  Task<void> repair(std::uint32_t pg, Uuid blob, std::uint64_t epoch, std::string source,
                    std::vector<std::string> targets, Sweep& sweep) const;
  // Announces the deletions in a delete manifest, deletes, and drops the manifest.
  Task<std::expected<void, std::string>> reclaim(Sweep& sweep) const;

  std::shared_ptr<IndexStore> index_;
  PlacementHandle placement_;
  std::shared_ptr<InflightBlobs> inflight_;
  blobwire::ClientLimits limits_;
  std::size_t piece_references_;
  mutable std::mutex candidates_mu_;  // held only to take or put the set
  std::set<Candidate> candidates_;
};

}  // namespace quorv::gw

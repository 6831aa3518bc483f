// The replicated blob store: a blob goes to every replica of its placement group and succeeds at a
// majority; reads take the first sound copy; deletes go to every replica and never fail.
#pragma once

#include "base/async/task.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blobwire/client.h"
#include "blobwire/uuid.h"
#include "gateway/blob/background_budget.h"
#include "gateway/blob/read_credit.h"
#include "gateway/blob/blob_slots.h"
#include "gateway/cplane/placement.h"

namespace quorv::gw {

using blobwire::Uuid;
using quorv::ByteBuffer;

struct BlobsError {
  std::string message;
  std::optional<blobwire::WireError> cause;  // get: the last replica's failure
};

// A read begun by Blobs::start_get: the first replica has been asked already.
struct BlobRead {
  std::uint32_t pg = 0;
  Uuid blob;
  std::shared_ptr<const Placement> placement;
  std::optional<blobwire::PendingGet> first;      // the first replica's answer, not yet read
  std::optional<blobwire::WireError> first_error;  // asking the first replica failed
};

// Whose put it is, for its turn at each replica's server (BlobSlots): the client address it is
// counted against (empty: none), and whether it continues an upload that stored a piece already.
// `sends_outlive_stop`: a stop of the put gives up only the replica sends still waiting for their
// turn; those under way run to their end (bounded by their slot and the server's rate), and the put
// returns as it would have.
struct PutTurn {
  std::string client;
  bool under_way = false;
  bool sends_outlive_stop = false;
};

class Blobs {
 public:
  // Copies share `background`; without one, the blob store gets its own of the default size.
  explicit Blobs(PlacementHandle placement, blobwire::ClientLimits limits = {},
                 std::shared_ptr<BackgroundBudget> background = nullptr)
      : placement_(std::move(placement)), limits_(limits),
        background_(background ? std::move(background) : BackgroundBudget::create()) {}

  // The group of a new blob: its 16 bytes as a big-endian 128-bit number modulo the group count.
  static std::uint32_t pg_of(const Uuid& blob, std::uint32_t pg_count);

  // Returns the group written to once a majority of its replicas acknowledged. The others finish
  // in the background while the background budget has room for the blob; otherwise they are
  // dropped, and maintenance copies the blob to those replicas later. Each replica's send first
  // waits for a write slot at its server; a put cancelled meanwhile gives its places back (see
  // PutTurn for a put whose sends under way outlive it).
  Task<std::expected<std::uint32_t, BlobsError>> put(Uuid blob, std::shared_ptr<const ByteBuffer> data,
                                                     PutTurn turn) const;
  // A put counted against no client (not a default argument: GCC 12 and co_await).
  Task<std::expected<std::uint32_t, BlobsError>> put(Uuid blob, std::shared_ptr<const ByteBuffer> data) const {
    return put(blob, std::move(data), PutTurn{});
  }
  // None when no replica has the blob (or the group has no replicas).
  Task<std::expected<std::optional<ByteBuffer>, BlobsError>> get(std::uint32_t pg, Uuid blob) const;
  // get() in two steps: start_get asks the first replica, finish_get reads its answer (falling
  // back to the others as get does). A reader asks for its next blob before reading the current
  // one, so the set-up of one exchange overlaps the transfer of the other.
  Task<BlobRead> start_get(std::uint32_t pg, Uuid blob) const;
  Task<std::expected<std::optional<ByteBuffer>, BlobsError>> finish_get(BlobRead read) const;
  // Failures are logged; leftovers are reclaimed by maintenance.
  Task<void> remove(std::uint32_t pg, Uuid blob) const;

  const PlacementHandle& placement() const { return placement_; }
  const blobwire::ClientLimits& limits() const { return limits_; }
  BackgroundBudget::Stats background() const { return background_->stats(); }
  // Shared by copies, as the blob servers they spare are.
  ReadCredit& read_credit() const { return *read_credit_; }
  BlobSlots& read_slots() const { return *read_slots_; }
  BlobSlots& write_slots() const { return *write_slots_; }
  // The server start_get asks first for a blob of `pg`, whose read slot a reader takes; empty when
  // the group has no replicas.
  std::string first_replica(std::uint32_t pg) const;

 private:
  PlacementHandle placement_;
  blobwire::ClientLimits limits_;
  std::shared_ptr<BackgroundBudget> background_;
  std::shared_ptr<ReadCredit> read_credit_ = std::make_shared<ReadCredit>();
  std::shared_ptr<BlobSlots> read_slots_ = BlobSlots::create();
  std::shared_ptr<BlobSlots> write_slots_ =
      BlobSlots::create(BlobSlots::kWritesPerServer, BlobSlots::Order::FewestFirst);
};

}  // namespace quorv::gw

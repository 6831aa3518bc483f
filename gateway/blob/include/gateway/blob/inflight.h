// The blobs that writes of this process are storing but have not yet recorded in an index row.
//
// Maintenance counts them as referenced, so that a slow striped PUT, part upload or copy cannot
// lose blobs it already stored to a reclaim pass that read the tables before the row landed. A
// pass must take its snapshot before it reads the object and part tables: a write that records
// its row and leaves the registry between a later snapshot and the table read would otherwise be
// seen by neither.
#pragma once

#include "blobwire/uuid.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <vector>

namespace quorv::gw {

using blobwire::Uuid;

class InflightBlobs : public std::enable_shared_from_this<InflightBlobs> {
 public:
  using IdSet = std::set<Uuid>;

  // Passes during which the blobs of a write whose row write timed out stay protected: the row
  // may still be applied after the caller gave up waiting.
  static constexpr int kLingerPasses = 2;

  // One write's registration. Settle it once the row is recorded (or the write failed for good);
  // a registration dropped unsettled, or settled as uncertain, lingers for kLingerPasses passes.
  class Write {
   public:
    Write() = default;
    Write(Write&&) noexcept;
    Write& operator=(Write&&) noexcept;
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;
    ~Write();

    // Call before the blob is written.
    void add(const Uuid& blob);
    // The row is recorded (IndexStore::put returned) or the write failed and no row will come.
    void settle();
    // The row write failed in a way that may still land (a time-out).
    void settle_uncertain();

   private:
    friend class InflightBlobs;
    explicit Write(std::shared_ptr<InflightBlobs> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<InflightBlobs> owner_;
    std::vector<Uuid> ids_;
  };

  static std::shared_ptr<InflightBlobs> create() {
    return std::shared_ptr<InflightBlobs>(new InflightBlobs());
  }

  Write begin();

  // For one maintenance pass: every blob of an unsettled write and every lingering blob. Each
  // call counts one pass against the lingering entries.
  IdSet snapshot_for_pass();

  // Blobs of unsettled writes, and lingering ones (for tests and diagnostics).
  std::size_t active_count() const;
  std::size_t lingering_count() const;

 private:
  InflightBlobs() = default;
  void add(const Uuid& id);
  void remove(const std::vector<Uuid>& ids, bool linger);

  mutable std::mutex mutex_;
  std::map<Uuid, int> active_;     // id -> registrations
  std::map<Uuid, int> lingering_;  // id -> passes left
};

}  // namespace quorv::gw

// Stores data handed over in pieces of any size as 16 MiB blobs under fresh ids, one blob at a
// time, each id registered as being written before its blob goes out. Holds at most one stripe
// (plus the copy handed to the blob store), so the data can be far larger than memory.
#pragma once

#include "gateway/blobs.h"
#include "gateway/http.h"
#include "gateway/index_records.h"
#include "gateway/inflight.h"
#include "gateway/striping.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::gw {

class BlobStriper {
 public:
  // Both must outlive the striper. `stripe_size` other than the default is for tests.
  BlobStriper(const Blobs& blobs, InflightBlobs::Write& registration, std::size_t stripe_size = kStripeSize);

  // Stores every stripe that `bytes` completes. After a failure the striper is spent; stripes
  // already stored stay on the blob servers for maintenance.
  Task<std::expected<void, BlobsError>> write(std::string_view bytes);

  struct Stored {
    std::vector<BlobRef> manifest;
    std::string etag;  // lower-case hex MD5 of all bytes written
    std::uint64_t size = 0;
  };
  // Stores the last, shorter stripe if any.
  Task<std::expected<Stored, BlobsError>> finish();

 private:
  Task<std::expected<void, BlobsError>> store(std::string stripe);

  const Blobs& blobs_;
  InflightBlobs::Write& registration_;
  StripeCutter cutter_;
  std::vector<BlobRef> manifest_;
};

// Stores `data` as one blob under a fresh registered id; its BlobRef records `len`.
Task<std::expected<BlobRef, BlobsError>> store_blob(const Blobs& blobs, InflightBlobs::Write& registration,
                                                    std::vector<std::uint8_t> data, std::uint64_t len);

}  // namespace quorv::gw

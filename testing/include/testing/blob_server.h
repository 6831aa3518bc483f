// A blob server for tests, benchmarks and the development stack: the full wire protocol on a TCP
// port, blobs kept in memory or in a directory, an epoch floor per placement group, switches for
// faults, and a record of what reached it. Runs on threads of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blobwire/uuid.h"

namespace quorv::testing {

enum class BlobOp : std::uint8_t { Put, Get, Delete, Stat, List, Fence };

enum class BlobFault : std::uint8_t {
  None,
  Refuse,          // the listening socket is closed: connections are refused
  Hang,            // the request is read and never answered; the connection stays open until the client closes it
  Close,           // the connection is closed without an answer
  WrongCrc,        // Stored and Found carry a checksum one above the right one
  CorruptData,     // Found carries data with its first byte flipped (and the original checksum)
  NotFound,        // Get answers NotFound
  ServerError,     // the answer is ServerError "injected fault"
  Oversized,       // the length prefix announces one byte over the frame limit
  Truncated,       // half of the answer, then the connection is closed
  UnknownVariant,  // an answer with variant index 9
  WrongAnswer,     // an answer of a variant the request does not expect (Epoch)
  EmptyFrame,      // an answer frame of length 0
  AnswerFenced,    // EpochFenced with the group's floor, whatever the request
};

struct BlobRequestRecord {
  BlobOp op;
  std::uint32_t pg = 0;
  blobwire::Uuid blob;    // zero for List and Fence
  std::uint64_t epoch = 0;
  std::uint64_t len = 0;  // Put: the data length
};

struct BlobServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;                    // 0: any free port
  std::optional<std::filesystem::path> dir;  // none: blobs in memory
  unsigned threads = 1;
  bool record_requests = true;
  std::chrono::milliseconds delay{0};  // the initial set_delay: a slow replica from the start
  // Stripe-sized buffers touched before the server listens and kept for reuse by in-memory blobs
  // (none with `dir`): on a virtual machine memory touched for the first time can cost more than the
  // transfer that fills it, which would make a fresh fixture the slowest part of a benchmark.
  std::size_t warm_stripes = 0;
  // The read capacity that all Get answers share, in MiB/s, as a real server's disks bound it: blob
  // bytes go out in pieces that the answers take in turn, each read only once the one before is
  // written. 0: unbounded.
  double read_mib_per_s = 0;
  // The write capacity that all Puts share, in MiB/s: a Put is answered once its data has been
  // written at that rate, after the Puts before it. 0: unbounded.
  double write_mib_per_s = 0;
  // Connections served at once, as a server with a thread per connection bounds them: the others
  // wait in the listen queue, and once that is full the system drops new ones (their connect times
  // out). 0: unbounded.
  std::size_t max_connections = 0;
  // The listen queue's length; 0: the system's largest.
  int listen_backlog = 0;
};

class BlobServer {
 public:
  static std::expected<std::unique_ptr<BlobServer>, std::string> start(BlobServerOptions options = {});
  ~BlobServer();
  BlobServer(const BlobServer&) = delete;
  BlobServer& operator=(const BlobServer&) = delete;

  std::uint16_t port() const;
  std::string address() const;  // "host:port"

  // A fault applies to every request, or only to requests of `only`. Clearing Refuse listens
  // again on the same port.
  void set_fault(BlobFault fault, std::optional<BlobOp> only = std::nullopt);
  // Each answer is sent this long after its request was read.
  void set_delay(std::chrono::milliseconds delay);
  // Puts and deletes with an epoch below the floor answer EpochFenced.
  void set_epoch_floor(std::uint32_t pg, std::uint64_t floor);

  std::uint64_t count(BlobOp op) const;
  std::uint64_t connections() const;  // accepted so far
  std::uint64_t open_connections() const;
  // Blob bytes read for Get answers; with a read capacity, counted piece by piece as they are read,
  // so an answer its client stops taking stops adding to it.
  std::uint64_t bytes_read() const;
  // Puts so far by size, each counted under its size rounded down to a power of two (0: empty).
  std::map<std::uint64_t, std::uint64_t> put_sizes() const;
  std::vector<BlobRequestRecord> requests() const;
  void clear_requests();

  bool holds(std::uint32_t pg, const blobwire::Uuid& blob) const;
  std::optional<std::vector<std::uint8_t>> blob(std::uint32_t pg, const blobwire::Uuid& blob) const;
  void insert(std::uint32_t pg, const blobwire::Uuid& blob, std::vector<std::uint8_t> data);
  void erase(std::uint32_t pg, const blobwire::Uuid& blob);

  void stop();

  struct Impl;

 private:
  explicit BlobServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorv::testing

// Storing object data as it arrives: bytes are cut into 16 MiB stripes, each stored as a blob with
// a fresh id (registered as in flight before it is written), with the MD5 ETag taken as the data
// passes, on another thread. A plain request body is read straight into the stripe being filled,
// so it is never copied again. The next stripe fills while the previous one is being stored, and a
// filled stripe's store starts at once: memory per write is two stripes at most. The stripe being
// filled takes its room from the memory budget a window at a time, ahead of the bytes it reads,
// so that holding room costs a client the bandwidth of sending it; the room goes back once a
// majority of replicas has the stripe.
//
// When more room is not to be had at once, a writer that has filled at least a piece (1 MiB)
// stores it as a shorter blob rather than wait; one that has filled less waits for room like any
// other take, holding what it has. Writers that wait while holding can close a cycle, each waiting
// for room that another holds; the budget's bounded wait breaks it: a writer whose room did not
// come in time is cut (503 SlowDown) and gives back all it holds. So no piece but the body's last
// is under 1 MiB, whatever the pressure.
#pragma once

#include "blob/body_hasher.h"
#include "gateway/blob/blobs.h"
#include "gateway/blob/inflight.h"
#include "gateway/blob/manifest.h"
#include "base/memory_budget.h"
#include "gateway/blob/stripes.h"
#include "gateway/http/request.h"

#include "base/async/stoppable.h"
#include "base/crypto.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::gw {

struct StripedData {
  std::vector<BlobRef> manifest;  // in data order
  std::string etag;               // lower-case hex MD5 of the stored data, no quotes
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex SHA-256 of the data, when the writer was asked for it
  // Keeps the stored blobs safe from maintenance: settle it once the row that names them is
  // recorded (settle_uncertain when that write timed out).
  InflightBlobs::Write registration;
};

struct StripeWriteError {
  enum class Kind {
    TooLarge,    // the body exceeded the limit
    Unreadable,  // the connection failed while the body was read
    Decode,      // an aws-chunked body that does not decode (message: the decoder's text)
    // An aws-chunked body whose size line announces more data than its declared length leaves.
    Incomplete,
    Store,       // a stripe could not be stored (message: the blob store's text)
    // No room in the memory budget within its wait, or the budget took the body's room back.
    Busy,
  };
  Kind kind;
  std::string message;
};

// A failed read of the request body as a write error.
StripeWriteError body_read_error(BodyError e);

class StripeWriter {
 public:
  // Stripe sizes other than kStripeSize are for tests. `sha256`: also take the data's SHA-256.
  // `budget`: where each stripe takes its room first (none: unbounded), counted against the share
  // of `client` (Request::client; empty: none).
  StripeWriter(std::shared_ptr<const Blobs> blobs, InflightBlobs& inflight,
               std::size_t stripe_size = kStripeSize, bool sha256 = false,
               std::shared_ptr<MemoryBudget> budget = nullptr, std::string client = {});

  // Appends bytes; every stripe that fills is stored before this returns. `to_come`, when known, is
  // at most how many bytes are still to be appended from here on (these included): it sizes the
  // stripe being filled, so that small pieces do not grow it step by step (without it, the stripe
  // grows at least twofold).
  Task<std::expected<void, StripeWriteError>> append(std::string_view data,
                                                     std::optional<std::uint64_t> to_come = std::nullopt);
  // Reads the rest of `body` into the stripes, failing with TooLarge once more than `limit` bytes
  // (counting what was appended before) arrived.
  Task<std::expected<void, StripeWriteError>> append_body(BodyReader& body, std::uint64_t limit);
  // Stores the last, shorter stripe and hands over the manifest. The writer is spent afterwards.
  Task<std::expected<StripedData, StripeWriteError>> finish();

  std::uint64_t size() const { return size_; }

  struct PendingStore;  // a store under way (internal)

  // After any failure: the stored blobs will never be named by a row, so they leave the registry
  // (maintenance reclaims them). Also done by a failing call itself.
  void abandon();

  // From here on the stripes' room is the client's of `body`, which the budget may ask back once
  // the client has sent nothing for a few seconds while others wait: the body is then cut. Unless
  // the body is declared small, its windows stay out of the room kept for small requests: many
  // slow uploads must not keep small requests and large reads waiting alike. Call on the executor
  // the writer is used on, before reading `body`; append_body does so itself.
  Task<void> follow_client(BodyReader& body);
  // `n` bytes arrived from the client followed.
  void client_sent(std::size_t n);

 private:
  // Starts storing the filled stripe, then waits for the previous store.
  Task<std::expected<void, StripeWriteError>> flush();
  // Waits for a store, if any, and records its stripe.
  Task<std::expected<void, StripeWriteError>> settle(std::shared_ptr<PendingStore> pending);
  // Makes room in the stripe being filled (`filled_` bytes of `stripe_` are data), sized by the
  // bytes still expected when known and at most a window ahead, once the budget has room for it;
  // stores the filled part first when it is a whole piece and the budget has no more room at once.
  // Fails when the room did not come within the budget's wait. `bounded`: `remaining` is at most what is still to
  // come, not a guess.
  Task<std::expected<void, StripeWriteError>> start_stripe(std::optional<std::uint64_t> remaining, bool bounded);
  // Takes room for `charge` bytes in all for the stripe being filled: at once when a piece is
  // filled, or else after a wait. false when it did not come. `slow`: its client sends less than a window in a
  // pace's time.
  Task<bool> charge_stripe(std::uint64_t charge, bool slow);
  // The next window of room ahead of the bytes received, by the pace the last one filled at
  // (`whole_rest`: a whole window, the rest of the body fits in it).
  std::size_t pace_window(bool whole_rest);
  // Starts timing the client's filling of the window just taken.
  void begin_window();
  StripeWriteError no_room();
  // The hasher, made on the first call (it needs the caller's executor).
  Task<BodyHasher*> hasher();
  // Hands the filled bytes not yet hashed to the hasher: all of them, or only once there are
  // enough to be worth hashing on its strand.
  void hash_filled(BodyHasher& h, bool all);

  std::shared_ptr<const Blobs> blobs_;
  std::size_t stripe_size_;
  std::shared_ptr<MemoryBudget> budget_;
  std::string client_;
  // The room of the stripe being filled, one hold per window taken.
  std::vector<MemoryBudget::Hold> holds_;
  std::uint64_t charged_ = 0;
  std::size_t window_ = 0;  // room taken ahead of the bytes received (pace_window)
  std::chrono::steady_clock::time_point window_began_{};  // none: the window's clock is not running
  std::uint64_t window_from_ = 0;  // size_ when the current window began
  MemoryBudget::Holder holder_;     // the client's registration, once followed
  std::size_t untouched_ = 0;       // bytes the client sent since the holder was last touched
  InflightBlobs::Write registration_;
  // Shared with the hasher, which reads the filled part while the rest fills.
  std::shared_ptr<ByteBuffer> stripe_;
  std::size_t filled_ = 0;
  std::size_t hashed_ = 0;  // of the filled bytes, those handed to the hasher
  std::vector<BlobRef> manifest_;
  std::shared_ptr<PendingStore> pending_;
  // The stores that may still run; stopped with the writer (their sends under way run on).
  std::vector<async::StoppableTask> stores_;
  bool want_sha256_;
  std::optional<BodyHasher> hasher_;
  std::uint64_t size_ = 0;
  bool failed_ = false;
};

// Stores bytes already in memory (copies, part copies) the same way.
Task<std::expected<StripedData, StripeWriteError>> store_bytes(std::shared_ptr<const Blobs> blobs,
                                                               InflightBlobs& inflight, std::string_view data,
                                                               std::size_t stripe_size = kStripeSize,
                                                               std::shared_ptr<MemoryBudget> budget = nullptr,
                                                               std::string client = {});

}  // namespace quorv::gw

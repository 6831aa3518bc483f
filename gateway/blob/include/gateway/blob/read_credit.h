// How much each client address may have read ahead for it before a download shows that its client
// reads, process-wide.
//
// A download's next blob is normally read only once its client has taken a real part of the
// current one, so that a client that never reads costs the blob servers one blob. But the first
// blob's read takes longer than sending it: a download that waits for its client before reading
// the second loses a fifth of its speed. Bytes an address's clients have taken earn it credit;
// reading a next blob before the client has shown it reads spends it. So the blob servers never
// read ahead more than the address took, and a flood of readers that take nothing gets one read
// ahead per address at most.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorv::gw {

class ReadCredit {
 public:
  // A new address's credit: one read ahead of a stored blob, for its first download.
  static constexpr std::uint64_t kStartBytes = std::uint64_t{16} << 20;
  // Credit kept at most: what a long honest past may spend on downloads that then stall.
  static constexpr std::uint64_t kMostBytes = std::uint64_t{64} << 20;
  // Addresses remembered; past it all are forgotten, each back at its start.
  static constexpr std::size_t kMostClients = 4096;

  // Whether `client` may have `bytes` read ahead now; they are taken from its credit when so. An
  // empty key has no credit.
  bool spend(std::string_view client, std::uint64_t bytes);
  // Bytes the clients of `client` took.
  void earn(std::string_view client, std::uint64_t bytes);
  std::uint64_t credit(std::string_view client) const;
  // Whether the clients of `client` have taken `bytes` more than was ever read ahead for them (its
  // start aside): an address shown to take what it is sent, whose reads go ahead of others' when
  // reads or memory are contended (BlobSlots, MemoryBudget). A new address has not.
  bool vouches(std::string_view client, std::uint64_t bytes) const;

 private:
  // The credit of `client`, made at its start when new. Requires mu_.
  std::uint64_t* entry_locked(std::string_view client);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::uint64_t> credit_;
};

}  // namespace quorv::gw

// A SQLite VFS shim for power-loss tests. It passes every call to the default VFS and remembers,
// per file, what was written (or truncated) since that file's last xSync, with the bytes it
// replaced. power_loss() then rolls each file back to its last synced state and lets a random
// subset of the unsynced writes survive (some torn), as a disk might after losing power.
//
// crash_after(n) makes the n-th following write, truncate or sync fail and every later one fail
// too (the process "lost power" at that point); until power_loss() no file is deleted.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace ruvel::test {

class PowerLossVfs {
 public:
  static constexpr const char* kName = "powerloss";

  // Registers the VFS once (not as the default) and returns it.
  static PowerLossVfs& instance();

  void crash_after(std::int64_t operations);
  bool crashed() const;

  // All SQLite handles of the files must be closed. Rolls every tracked file back to its last
  // synced contents, replays each unsynced write with probability `keep` (a kept write is torn
  // at a 512-byte boundary with probability `torn`), forgets all tracking and ends the crash.
  void power_loss(std::mt19937_64& rng, double keep, double torn);

  // Ends the crash as a process crash would: the unsynced writes stay (in the page cache) and stay
  // unsynced, so a later power_loss() can still take them.
  void process_crash_only();

  // Forgets all tracking without touching files and ends any crash.
  void reset();
};

}  // namespace ruvel::test

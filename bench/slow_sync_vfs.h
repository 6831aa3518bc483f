// A SQLite VFS that makes every sync of its files take a while, as a slow shared disk does: the
// default VFS does the work, and each xSync first sleeps for a time drawn from the set range.
// Files opened through it are the default VFS's own; only their sync method is wrapped.
#pragma once

#include <cstdint>

namespace ruvel::test {

class SlowSyncVfs {
 public:
  static constexpr const char* kName = "slowsync";

  // Registers the VFS once (not as the default) and returns it.
  static SlowSyncVfs& instance();

  // Every later sync sleeps between `min_ms` and `max_ms`; 0 and 0: syncs at full speed.
  void set_delay(std::uint32_t min_ms, std::uint32_t max_ms);
  // Syncs done through this VFS since it was registered.
  std::uint64_t syncs() const;
};

}  // namespace ruvel::test

// Snapshot bytes kept in an unnamed file next to the store file and read back through a
// read-only mapping: the snapshot a node keeps for its followers then costs page cache, which
// the kernel can drop and reread, not memory of the process, and a build never holds the whole
// store in memory. The file has no name from the start (or loses it at once), so nothing is
// left behind whatever happens to the process.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "ruvel/bytes.h"
#include "ruvel/error.h"
#include "ruvel/raft/types.h"

namespace ruvel::raft {

class SnapshotFile {
 public:
  static std::expected<SnapshotFile, RuvelError> create(const std::filesystem::path& dir);

  SnapshotFile(SnapshotFile&& other) noexcept;
  SnapshotFile& operator=(SnapshotFile&&) = delete;
  SnapshotFile(const SnapshotFile&) = delete;
  ~SnapshotFile();

  std::expected<void, RuvelError> append(ByteView bytes);
  // The bytes written so far, mapped read-only. The mapping keeps the file alive after this
  // object is gone; appending after it is not allowed.
  std::expected<SharedBytes, RuvelError> finish();

  std::uint64_t size() const { return size_; }

 private:
  explicit SnapshotFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace ruvel::raft

#include "raft/snapshot_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "raft/engine/worker.h"

namespace ruvel::raft {

namespace {

// Unmapping the last view of an unnamed file frees its page cache and its blocks: for a large
// store that takes hundreds of milliseconds, longer when its pages are being written back. The
// last copy of a snapshot goes where a newer one replaces it, under the state machine's lock or
// on the Raft core's strand, where applies and client writes would wait; one thread does it
// instead. It lives while any mapping does.
std::shared_ptr<engine::Worker> releaser() {
  static std::mutex mu;
  static std::weak_ptr<engine::Worker> current;
  std::lock_guard lock(mu);
  auto worker = current.lock();
  if (!worker) {
    worker = std::make_shared<engine::Worker>();
    current = worker;
  }
  return worker;
}

RuvelError os_error(std::string_view what, const std::filesystem::path& where, int err) {
  return io_error("snapshot file: " + std::string(what) + " " + where.string() + ": " +
                  std::strerror(err));
}

// Unmaps, on the releaser's thread, when the last copy of the snapshot bytes goes.
struct Mapping {
  void* base = nullptr;
  std::size_t length = 0;
  std::shared_ptr<engine::Worker> release_on = releaser();
  Mapping(void* b, std::size_t n) : base(b), length(n) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    try {
      release_on->post([b = base, n = length] { ::munmap(b, n); });
    } catch (...) {
      ::munmap(base, length);  // no memory for the job: pay here rather than leak the file
    }
  }
};

}  // namespace

std::expected<SnapshotFile, RuvelError> SnapshotFile::create(const std::filesystem::path& where) {
  const std::filesystem::path dir = where.empty() ? std::filesystem::path(".") : where;
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // File systems without unnamed files: a named one, unlinked before anyone can see it used.
    std::string name = (dir / "snapshot-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error("create in", dir, errno));
    ::unlink(name.c_str());
  }
  return SnapshotFile(fd);
}

SnapshotFile::SnapshotFile(SnapshotFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

SnapshotFile::~SnapshotFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, RuvelError> SnapshotFile::append(ByteView bytes) {
  if (fd_ < 0) return std::unexpected(io_error("snapshot file: append after finish"));
  const auto* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(std::string("snapshot file: write: ") + std::strerror(errno)));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<SharedBytes, RuvelError> SnapshotFile::finish() {
  if (fd_ < 0) return std::unexpected(io_error("snapshot file: finished twice"));
  const int fd = std::exchange(fd_, -1);
  if (size_ == 0) {
    ::close(fd);
    return SharedBytes();
  }
  void* base = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
  const int err = errno;
  ::close(fd);  // the mapping holds the file
  if (base == MAP_FAILED)
    return std::unexpected(io_error(std::string("snapshot file: map: ") + std::strerror(err)));
  std::shared_ptr<const Mapping> mapping;
  try {
    mapping = std::make_shared<const Mapping>(base, size_);
  } catch (...) {
    ::munmap(base, size_);
    return std::unexpected(io_error("snapshot file: out of memory"));
  }
  return SharedBytes(std::shared_ptr<const void>(mapping),
                     std::span<const std::byte>(static_cast<const std::byte*>(base), size_));
}

}  // namespace ruvel::raft

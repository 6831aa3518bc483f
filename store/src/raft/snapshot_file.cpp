#include "raft/snapshot_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace ruvel::raft {

namespace {

RuvelError os_error(std::string_view what, const std::filesystem::path& where, int err) {
  return io_error("snapshot file: " + std::string(what) + " " + where.string() + ": " +
                  std::strerror(err));
}

// Unmaps when the last copy of the snapshot bytes goes.
struct Mapping {
  void* base = nullptr;
  std::size_t length = 0;
  Mapping(void* b, std::size_t n) : base(b), length(n) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (base != nullptr) ::munmap(base, length);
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
  auto mapping = std::make_shared<const Mapping>(base, size_);
  return SharedBytes(std::shared_ptr<const void>(mapping),
                     std::span<const std::byte>(static_cast<const std::byte*>(base), size_));
}

}  // namespace ruvel::raft

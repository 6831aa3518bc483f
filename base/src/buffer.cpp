/*
 * Hands out byte buffers backed by the heap, a private mapping or a pool of equal-sized blocks,
 * and gives the memory back the way it came. A pooled buffer holds a shared pointer to its pool,
 * so the pool outlives its buffers and release() can return the block. Growing past the capacity
 * moves the content into a new buffer. One mutex guards a pool's idle list and counters, while
 * allocation happens outside it. New buffers are not cleared.
 */
#include "base/buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <mutex>
#include <utility>
#include <vector>

namespace quorv {

// A nonzero mapped length marks memory from mmap, which munmap needs the length to undo; free()
// serves both malloc and aligned_alloc.
void detail::FreeBytes::operator()(std::uint8_t* p) const noexcept {
  if (mapped > 0) {
    ::munmap(p, mapped);
  } else {
    std::free(p);
  }
}

namespace {

// From this size up a buffer starts on a huge-page boundary and covers whole huge pages, and the
// kernel is asked to back it with them. Smaller ones come from the heap as usual.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

detail::ByteStorage allocate(std::size_t size) {
  if (size == 0) return {};
  void* p = nullptr;
  if (size >= kHugePage) {
    // Rounded up to whole huge pages, 5 MiB to 6 MiB for example, since aligned_alloc wants a
    // multiple of the alignment and a partly covered huge page could not be used.
    const std::size_t whole = (size + kHugePage - 1) / kHugePage * kHugePage;
    p = std::aligned_alloc(kHugePage, whole);
    if (p) (void)::madvise(p, whole, MADV_HUGEPAGE);  // a hint: without it, small pages
  } else {
    p = std::malloc(size);
  }
  if (!p) throw std::bad_alloc();
  return detail::ByteStorage(static_cast<std::uint8_t*>(p));
}

std::size_t page_size() {
  static const std::size_t size = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return size;
}

}  // namespace

// The mutex guards both other members. The idle count inside stats is not kept up here; stats()
// fills it in from the list.
struct BufferPool::State {
  mutable std::mutex mu;
  std::vector<detail::ByteStorage> idle;
  Stats stats;
};

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : storage_(std::move(other.storage_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      pool_(std::move(other.pool_)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  // Without this check, assigning a buffer to itself would release its own bytes first.
  if (this != &other) {
    release();
    storage_ = std::move(other.storage_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { release(); }

// The storage goes back before pool_ is reset, because that reference may be the last one keeping
// the pool alive.
void ByteBuffer::release() {
  if (pool_ && storage_) pool_->give_back(std::move(storage_));
  storage_.reset();
  pool_.reset();
  size_ = 0;
  capacity_ = 0;
}

ByteBuffer ByteBuffer::take(std::size_t size) {
  const auto& pool = BufferPool::shared();
  if (pool->suits(size)) return pool->take(size);
  ByteBuffer b;
  b.storage_ = allocate(size);
  b.size_ = size;
  b.capacity_ = size;
  return b;
}

ByteBuffer ByteBuffer::take_plain(std::size_t capacity) {
  ByteBuffer b;
  if (capacity == 0) return b;
  const std::size_t page = page_size();
  // 10000 bytes on 4096-byte pages map 12288, yet the capacity stays at the 10000 asked for.
  const std::size_t mapped = (capacity + page - 1) / page * page;
  // Reserved, not committed: only the pages its size reaches are ever backed.
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  (void)::madvise(p, mapped, MADV_NOHUGEPAGE);  // a huge page would back far more than the size
  b.storage_ = detail::ByteStorage(static_cast<std::uint8_t*>(p), detail::FreeBytes{mapped});
  b.capacity_ = capacity;
  return b;
}

ByteBuffer ByteBuffer::copy_of(std::span<const std::uint8_t> bytes) {
  ByteBuffer b = take(bytes.size());
  if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), bytes.size());
  return b;
}

// Within the capacity only the size changes: nothing is moved, cleared or freed. Beyond it the
// bytes move, so earlier pointers into the buffer go stale, and a buffer from take_plain() becomes
// one from take().
void ByteBuffer::resize(std::size_t size) {
  if (size <= capacity_) {
    size_ = size;
    return;
  }
  ByteBuffer bigger = take(size);
  if (size_ > 0) std::memcpy(bigger.data(), data(), size_);
  *this = std::move(bigger);
}

BufferPool::BufferPool(std::size_t buffer_bytes, std::size_t max_idle)
    : buffer_bytes_(buffer_bytes), max_idle_(max_idle), state_(std::make_unique<State>()) {}

BufferPool::~BufferPool() = default;

std::shared_ptr<BufferPool> BufferPool::create(std::size_t buffer_bytes, std::size_t max_idle) {
  return std::make_shared<BufferPool>(buffer_bytes, max_idle);
}

// Eight idle blocks of 16 MiB let this pool hold at most 128 MiB unused.
const std::shared_ptr<BufferPool>& BufferPool::shared() {
  static const std::shared_ptr<BufferPool> pool = create(std::size_t{16} << 20, 8);
  return pool;
}

// A request above buffer_bytes_ gets a shorter buffer, not an error. shared_from_this() needs a
// pool owned by a shared_ptr, as create() makes it.
ByteBuffer BufferPool::take(std::size_t size) {
  if (auto idle = take_idle(size)) return std::move(*idle);
  {
    std::lock_guard lock(state_->mu);
    ++state_->stats.allocated;
  }
  ByteBuffer b;
  b.storage_ = allocate(buffer_bytes_);
  b.size_ = std::min(size, buffer_bytes_);
  b.capacity_ = buffer_bytes_;
  b.pool_ = shared_from_this();
  return b;
}

// Never allocates: an empty list gives none. The block returned last goes out first.
std::optional<ByteBuffer> BufferPool::take_idle(std::size_t size) {
  ByteBuffer b;
  {
    std::lock_guard lock(state_->mu);
    if (state_->idle.empty()) return std::nullopt;
    b.storage_ = std::move(state_->idle.back());
    state_->idle.pop_back();
    ++state_->stats.reused;
  }
  b.size_ = std::min(size, buffer_bytes_);
  b.capacity_ = buffer_bytes_;
  b.pool_ = shared_from_this();
  return b;
}

void BufferPool::give_back(detail::ByteStorage storage) {
  std::lock_guard lock(state_->mu);
  // When the list is full, the block is freed as the parameter dies, after the lock is released.
  if (state_->idle.size() < max_idle_) state_->idle.push_back(std::move(storage));
}

BufferPool::Stats BufferPool::stats() const {
  std::lock_guard lock(state_->mu);
  Stats s = state_->stats;
  s.idle = state_->idle.size();
  return s;
}

}  // namespace quorv

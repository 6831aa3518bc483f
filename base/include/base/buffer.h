// Byte buffers for blob-sized data. A fresh 16 MiB allocation costs thousands of page faults and
// the kernel zero-filling every page, which on a stream of stripes costs more than hashing them;
// a buffer taken from the pool has been touched already, and a large one is asked to be backed by
// huge pages (a few faults instead of thousands: on a virtual machine each fault may also cost the
// host a fault). Buffers are never zero-filled by us either: bytes beyond what was written are
// unspecified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace quorv {

class BufferPool;

namespace detail {
struct FreeBytes {
  std::size_t mapped = 0;  // the length of a mapping of its own; 0: from the heap
  void operator()(std::uint8_t* p) const noexcept;
};
using ByteStorage = std::unique_ptr<std::uint8_t[], FreeBytes>;
}  // namespace detail

// Owns up to capacity() bytes, of which the first size() are data. Move-only; a pooled buffer goes
// back to its pool when destroyed.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  // A buffer of `size` bytes (pooled when its size suits the shared pool).
  static ByteBuffer take(std::size_t size);
  // An empty buffer of `capacity` bytes of its own (a mapping, never pooled, never on huge pages),
  // whose memory is backed page by page as it is written and given back to the system when it
  // goes: for bytes that arrive slowly, sized for all they may come to, so that they never move.
  static ByteBuffer take_plain(std::size_t capacity);
  static ByteBuffer copy_of(std::span<const std::uint8_t> bytes);

  std::uint8_t* data() { return storage_.get(); }
  const std::uint8_t* data() const { return storage_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // Whether it came from take_plain.
  bool plain() const { return storage_.get_deleter().mapped > 0; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {storage_.get(), size_}; }
  std::span<const std::uint8_t> span() const { return {storage_.get(), size_}; }
  operator std::span<const std::uint8_t>() const { return span(); }

  // Changes the size; growing past the capacity moves the data into a larger buffer.
  void resize(std::size_t size);

 private:
  friend class BufferPool;
  void release();

  detail::ByteStorage storage_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::shared_ptr<BufferPool> pool_;
};

// Buffers of one capacity kept for reuse, at most `max_idle` of them at a time: beyond that a
// returned buffer is freed, so an idle process gives its memory back.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  struct Stats {
    std::size_t idle = 0;
    std::size_t allocated = 0;  // buffers made because none was idle
    std::size_t reused = 0;
  };

  static std::shared_ptr<BufferPool> create(std::size_t buffer_bytes, std::size_t max_idle);
  // The process-wide pool of 16 MiB buffers (the stripe size), eight kept idle at most.
  static const std::shared_ptr<BufferPool>& shared();

  std::size_t buffer_bytes() const { return buffer_bytes_; }
  // Sizes worth a pooled buffer: above a quarter of the capacity, up to the capacity. Smaller
  // sizes would waste most of the buffer; larger ones do not fit.
  bool suits(std::size_t size) const { return size > buffer_bytes_ / 4 && size <= buffer_bytes_; }
  // A buffer of `size` (at most buffer_bytes()) bytes.
  ByteBuffer take(std::size_t size);
  // An idle buffer of `size` bytes, or none when none is idle: never new memory.
  std::optional<ByteBuffer> take_idle(std::size_t size);
  Stats stats() const;

  BufferPool(std::size_t buffer_bytes, std::size_t max_idle);
  ~BufferPool();

 private:
  friend class ByteBuffer;
  void give_back(detail::ByteStorage storage);

  struct State;
  std::size_t buffer_bytes_;
  std::size_t max_idle_;
  std::unique_ptr<State> state_;
};

}  // namespace quorv

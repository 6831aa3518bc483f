#include "base/buffer.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace quorv {
namespace {

TEST(BufferPool, ReusesReturnedBuffersAndKeepsAtMostMaxIdle) {
  auto pool = BufferPool::create(1 << 16, 2);
  {
    std::vector<ByteBuffer> held;
    for (int i = 0; i < 4; ++i) held.push_back(pool->take(1 << 16));
    EXPECT_EQ(pool->stats().allocated, 4u);
  }
  // Four came back; only two were kept.
  EXPECT_EQ(pool->stats().idle, 2u);
  const std::uint8_t* kept = nullptr;
  {
    ByteBuffer again = pool->take(100);
    EXPECT_EQ(again.size(), 100u);
    EXPECT_EQ(again.capacity(), std::size_t{1} << 16);
    kept = again.data();
  }
  ByteBuffer same = pool->take(1 << 16);
  EXPECT_EQ(same.data(), kept);
  EXPECT_EQ(pool->stats().reused, 2u);
  EXPECT_EQ(pool->stats().allocated, 4u);

  // take_idle hands out only what is idle, never new memory.
  auto idle = pool->take_idle(100);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->size(), 100u);
  EXPECT_EQ(idle->capacity(), std::size_t{1} << 16);
  EXPECT_EQ(pool->stats().idle, 0u);
  EXPECT_FALSE(pool->take_idle(100));
  EXPECT_EQ(pool->stats().allocated, 4u);
}

TEST(ByteBuffer, MovesAndResizesKeepingData) {
  ByteBuffer b = ByteBuffer::take(10);
  std::iota(b.data(), b.data() + 10, std::uint8_t{1});
  b.resize(4);
  EXPECT_EQ(b.size(), 4u);
  b.resize(10);  // within the capacity: the bytes are still there
  EXPECT_EQ(b.data()[9], 10);
  b.resize(1000);  // past it: moved into a larger buffer
  EXPECT_GE(b.capacity(), 1000u);
  EXPECT_TRUE(std::ranges::equal(b.span().first(10), std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  ByteBuffer moved = std::move(b);
  EXPECT_EQ(moved.size(), 1000u);
  EXPECT_EQ(b.size(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
  EXPECT_TRUE(ByteBuffer::copy_of({}).empty());
  const std::vector<std::uint8_t> bytes{9, 8, 7};
  EXPECT_TRUE(std::ranges::equal(ByteBuffer::copy_of(bytes).span(), bytes));
}

TEST(ByteBuffer, SharedPoolServesStripeSizesOnly) {
  const auto& pool = BufferPool::shared();
  EXPECT_FALSE(pool->suits(4096));
  EXPECT_FALSE(pool->suits(pool->buffer_bytes() / 4));
  EXPECT_TRUE(pool->suits(pool->buffer_bytes() / 4 + 1));
  EXPECT_TRUE(pool->suits(pool->buffer_bytes()));
  EXPECT_FALSE(pool->suits(pool->buffer_bytes() + 1));
  EXPECT_EQ(ByteBuffer::take(4096).capacity(), 4096u);
  EXPECT_EQ(ByteBuffer::take(pool->buffer_bytes() - 1).capacity(), pool->buffer_bytes());
}

// The pages of [data, data + bytes) that are resident.
std::size_t resident_pages(const std::uint8_t* data, std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((bytes + page - 1) / page);
  EXPECT_EQ(::mincore(const_cast<std::uint8_t*>(data), bytes, in.data()), 0);
  return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }));
}

TEST(ByteBuffer, APlainBufferIsBackedAsWrittenAndNeverMoves) {
  constexpr std::size_t kCapacity = std::size_t{16} << 20;
  ByteBuffer b = ByteBuffer::take_plain(kCapacity);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.capacity(), kCapacity);
  EXPECT_TRUE(b.plain());
  EXPECT_FALSE(ByteBuffer::take(kCapacity).plain());
  EXPECT_EQ(resident_pages(b.data(), kCapacity), 0u);

  // Only what is written is backed, and resizing within the capacity moves nothing.
  const std::uint8_t* at = b.data();
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{3} << 20}) {
    b.resize(size);
    std::fill(b.data() + size - 100, b.data() + size, std::uint8_t{7});
    EXPECT_EQ(b.data(), at);
    EXPECT_LE(resident_pages(b.data(), kCapacity), 2u) << size;
  }
  b.resize(10);
  EXPECT_EQ(b.data()[(std::size_t{1} << 20) - 1], 7);  // bytes within the capacity stay

  ByteBuffer moved = std::move(b);
  moved.resize(std::size_t{3} << 20);
  EXPECT_EQ(moved.data()[(std::size_t{3} << 20) - 1], 7);
  // Past its capacity it moves to an ordinary buffer, keeping its bytes.
  moved.resize(kCapacity + 1);
  EXPECT_EQ(moved.data()[(std::size_t{3} << 20) - 1], 7);
  EXPECT_FALSE(moved.plain());
  EXPECT_TRUE(ByteBuffer::take_plain(0).empty());
}

}  // namespace
}  // namespace quorv

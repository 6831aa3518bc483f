#include "base/buffer.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorv

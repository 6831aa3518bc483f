/*
 * Checks that hashing a body piece by piece gives the same MD5 and SHA-256 as hashing it whole.
 * Each case takes its expected digests from the full buffer, then feeds slices of it to a
 * BodyHasher in a coroutine, drains it and compares. A second test turns SHA-256 off and expects
 * no value.
 */
#include "blob/body_hasher.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/co_spawn.hpp>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "testing/body.h"
#include "testing/run.h"

namespace quorv::gw {
namespace {

using quorv::testing::pattern;

// Whatever mix of small pieces (hashed in place) and large ones (hashed on the strand), the
// digests are those of the bytes in the order added, also on a pool of several threads.
TEST(BodyHasher, DigestsFollowTheOrderPiecesWereAdded) {
  // The empty list adds no pieces, so that case compares digests of zero bytes.
  const std::vector<std::vector<std::size_t>> cases = {
      {},
      {1},
      {10, 300'000, 5, 5, 700'000, 1},
      {1 << 20, 1 << 20, 17},
      {100, 100, 100, 2'000'000, 3},
  };
  boost::asio::thread_pool pool(4);
  for (const auto& sizes : cases) {
    std::size_t total = 0;
    for (std::size_t n : sizes) total += n;
    auto data = std::make_shared<const std::string>(pattern(total));
    Md5 md5;
    md5.update(*data);
    Sha256 sha;
    sha.update(*data);
    const auto want_md5 = md5.finish();
    const auto want_sha = sha.finish();

    // The lambda captures loop locals by reference; they outlive the coroutine because got.get()
    // blocks this iteration until it ends.
    auto got = boost::asio::co_spawn(
        pool,
        [&]() -> Task<std::pair<Md5Digest, std::optional<Sha256Digest>>> {
          BodyHasher hasher(co_await boost::asio::this_coro::executor, true);
          std::size_t at = 0;
          for (std::size_t n : sizes) {
            hasher.add(data, {reinterpret_cast<const std::uint8_t*>(data->data()) + at, n});
            // For {10, 300'000, 5, ...} the slices start at 0, 10 and 300'010, leaving no gap or
            // overlap.
            at += n;
          }
          // Pieces sent to the strand may still be pending, so the digests are read only after the
          // drain.
          co_await hasher.drain();
          co_return std::pair{hasher.md5(), hasher.sha256()};
        },
        boost::asio::use_future);
    const auto [m, s] = got.get();
    EXPECT_EQ(m, want_md5) << total;
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, want_sha) << total;
  }
  pool.join();
}

TEST(BodyHasher, WithoutSha256GivesNone) {
  boost::asio::io_context io;
  const auto sha = testing::run_until_done(io, []() -> Task<std::optional<Sha256Digest>> {
    BodyHasher hasher(co_await boost::asio::this_coro::executor, false);
    co_await hasher.drain();
    co_return hasher.sha256();
  }());
  EXPECT_FALSE(sha);
}

}  // namespace
}  // namespace quorv::gw

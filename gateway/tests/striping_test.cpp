#include "gateway/striping.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quorv::gw {
namespace {

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// What buffering the whole data and cutting it gives.
std::vector<std::string> cut_whole(std::string_view data, std::size_t stripe) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < data.size(); at += stripe) out.emplace_back(data.substr(at, stripe));
  return out;
}

struct Streamed {
  std::vector<std::string> stripes;
  StripeCutter::Tail tail;
};

Streamed stream(std::string_view data, std::size_t stripe, const std::vector<std::size_t>& chunks) {
  Streamed out;
  StripeCutter cutter(stripe);
  std::size_t at = 0;
  for (std::size_t n : chunks) {
    std::string_view chunk = data.substr(at, n);
    at += chunk.size();
    while (!chunk.empty()) {
      if (auto s = cutter.push(chunk)) out.stripes.push_back(std::move(*s));
    }
  }
  out.tail = cutter.finish();
  if (out.tail.stripe) out.stripes.push_back(*out.tail.stripe);
  return out;
}

TEST(Striping, AnyChunkingGivesTheBufferedStripes) {
  constexpr std::size_t stripe = 64;
  std::mt19937 rng(20261212);
  for (std::size_t size : {0u, 1u, 63u, 64u, 65u, 128u, 1000u}) {
    const std::string data = pattern(size);
    const std::string want_etag = hex_lower(md5(data));
    std::vector<std::vector<std::size_t>> chunkings = {{size}, std::vector<std::size_t>(size, 1)};
    for (int round = 0; round < 20; ++round) {
      std::vector<std::size_t> chunks;
      for (std::size_t left = size; left > 0;) {
        const std::size_t n = std::min<std::size_t>(left, std::uniform_int_distribution<std::size_t>(0, 150)(rng));
        chunks.push_back(n);  // empty chunks included
        left -= n;
      }
      chunkings.push_back(chunks);
    }
    for (const auto& chunks : chunkings) {
      const Streamed got = stream(data, stripe, chunks);
      EXPECT_EQ(got.stripes, cut_whole(data, stripe)) << "size " << size;
      EXPECT_EQ(got.tail.etag, want_etag);
      EXPECT_EQ(got.tail.size, size);
    }
  }
}

TEST(Striping, FullSizeStripes) {
  // An exact multiple has no short tail; one byte more makes a tail of one byte.
  const std::string data = pattern(kStripeSize + 1);
  const Streamed got = stream(data, kStripeSize, {kStripeSize + 1});
  ASSERT_EQ(got.stripes.size(), 2u);
  EXPECT_EQ(got.stripes[0].size(), kStripeSize);
  EXPECT_EQ(got.stripes[1], data.substr(kStripeSize));

  const Streamed exact = stream(std::string_view(data).substr(0, kStripeSize), kStripeSize, {100, kStripeSize});
  EXPECT_EQ(exact.stripes.size(), 1u);
  EXPECT_FALSE(exact.tail.stripe.has_value());

  const Streamed empty = stream({}, kStripeSize, {});
  EXPECT_TRUE(empty.stripes.empty());
  EXPECT_EQ(empty.tail.etag, "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace quorv::gw

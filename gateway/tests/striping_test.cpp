/*
 * Checks that cutting bytes into stripes as they arrive gives the same stripes and etag as slicing
 * the whole data at once. Each test splits generated text into chunks and runs them through
 * stream(), which drives one StripeCutter from the first push to finish(). The expected stripes
 * are cut from the joined text, either by plain substr or by the stripe plan.
 */
#include "gateway/blob/striping.h"

#include "gateway/blob/spans.h"
#include "gateway/ops/put_plan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quorv::gw {
namespace {

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The i / 13 term shifts the letters by two every 26 bytes (byte 0 is 'a', byte 26 is 'c'), so
  // misplaced 64-byte stripes show up.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string_view text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The stripes a buffered write of the whole data stores.
std::vector<std::string> buffered_stripes(std::string_view data) {
  std::vector<std::string> out;
  for (const StripeExtent& e : stripe_plan(data.size())) out.emplace_back(text(stripe_bytes(bytes(data), e)));
  return out;
}

struct Streamed {
  std::vector<std::string> stripes;
  StripeCutter::Tail tail;
};

// Feeds the chunks in order, storing each stripe as soon as it is handed out.
Streamed stream(const std::vector<std::string_view>& chunks, std::size_t stripe = kStripeSize) {
  Streamed out;
  StripeCutter cutter(stripe);
  for (std::string_view chunk : chunks) {
    // Only push shortens the chunk, so it has to take bytes off the front for this loop to end.
    // One chunk may give several stripes or none.
    while (!chunk.empty()) {
      if (auto s = cutter.push(chunk)) out.stripes.push_back(std::move(*s));
    }
  }
  out.tail = cutter.finish();
  // Empty input is expected to leave no last stripe. Copying keeps the tail intact for the caller.
  if (out.tail.stripe) out.stripes.push_back(*out.tail.stripe);
  return out;
}

TEST(Striping, AnyChunkingGivesTheSameStripes) {
  constexpr std::size_t stripe = 64;
  std::mt19937 rng(20261212);
  for (std::size_t size : {0u, 1u, 63u, 64u, 65u, 128u, 1000u}) {
    const std::string data = pattern(size);
    std::vector<std::string> want;
    for (std::size_t at = 0; at < size; at += stripe) want.push_back(data.substr(at, stripe));
    for (int round = 0; round < 20; ++round) {
      std::vector<std::string_view> chunks;
      for (std::size_t at = 0; at < size;) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 150)(rng);  // empty chunks too
        // substr clamps at the end of the data, so the step below uses the length really taken: at
        // size 65, a first draw of 150 gives one chunk of 65.
        chunks.push_back(std::string_view(data).substr(at, n));
        at += chunks.back().size();
      }
      const Streamed got = stream(chunks, stripe);
      EXPECT_EQ(got.stripes, want) << "size " << size;
      EXPECT_EQ(got.tail.etag, etag_of(bytes(data)));
      EXPECT_EQ(got.tail.size, size);
    }
  }
}

TEST(Striping, FullSizeStripesMatchTheBufferedPlan) {
  const std::string data = pattern(2 * kStripeSize + 5);
  const std::string_view v = data;
  const std::vector<std::pair<const char*, std::vector<std::string_view>>> cases = {
      {"one chunk", {v}},
      {"blob-sized chunks", {v.substr(0, kStripeSize), v.substr(kStripeSize)}},
      {"misaligned chunks", {v.substr(0, 100), v.substr(100, kStripeSize), v.substr(100 + kStripeSize)}},
      {"exact multiple", {v.substr(0, 7), v.substr(7, kStripeSize - 7)}},
      {"one byte past", {v.substr(0, kStripeSize + 1)}},
      {"empty", {}},
  };
  for (const auto& [name, chunks] : cases) {
    // Some cases feed only part of the data, so the expectation is built from the chunks: "exact
    // multiple" is 7 plus kStripeSize - 7 bytes, one full stripe.
    std::string whole;
    for (std::string_view c : chunks) whole += c;
    const Streamed got = stream(chunks);
    EXPECT_EQ(got.stripes, buffered_stripes(whole)) << name;
    EXPECT_EQ(got.tail.etag, etag_of(bytes(whole))) << name;
  }
}

// A part copy read blob by blob through the span plan and streamed into the cutter stores what
// reading the whole range into one buffer and striping it stores.
TEST(Striping, StreamedRangeCopyMatchesBufferedCopy) {
  constexpr std::size_t stripe = 16;
  // 70 bytes in all; the blob edges after the first (33, 40, 70) miss the 16-byte stripe edges.
  const std::vector<std::string> blobs = {pattern(16), pattern(16) + "x", pattern(7), "", pattern(30)};
  std::vector<std::uint64_t> lengths;
  std::string object;
  for (const auto& b : blobs) {
    lengths.push_back(b.size());
    object += b;
  }
  for (std::uint64_t first = 0; first < object.size(); first += 3) {
    // Both ends are inclusive: 15 to 20 is 6 bytes, one from the first blob and five from the
    // second.
    for (std::uint64_t last = first; last < object.size(); last += 5) {
      const std::string range = object.substr(first, last - first + 1);
      std::vector<std::string> want;
      for (std::size_t at = 0; at < range.size(); at += stripe) want.push_back(range.substr(at, stripe));

      std::vector<std::string_view> pieces;
      for (const BlobSlice& s : blobs_in_span(lengths, object.size(), first, last)) {
        pieces.push_back(text(slice_piece(bytes(blobs[s.index]), s)));
      }
      const Streamed got = stream(pieces, stripe);
      EXPECT_EQ(got.stripes, want) << first << "-" << last;
      EXPECT_EQ(got.tail.etag, etag_of(bytes(range)));
      EXPECT_EQ(got.tail.size, range.size());
    }
  }
}

}  // namespace
}  // namespace quorv::gw

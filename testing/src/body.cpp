/*
 * Produces deterministic test bytes: two pull-style sources that fill a caller's buffer and return
 * the count, 0 once the data is used up, and a seeded generator. Each source keeps its position in
 * shared storage, so copies of it advance together. The sources don't copy the viewed bytes, which
 * must outlive them.
 */
#include "testing/body.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace quorv::testing {

BodySource view_source(std::string_view data) {
  auto pos = std::make_shared<std::size_t>(0);
  return [data, pos](std::span<char> buf) -> std::size_t {
    const std::size_t n = std::min(buf.size(), data.size() - *pos);
    std::memcpy(buf.data(), data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

BodySource cyclic_source(std::string_view block, std::uint64_t total) {
  auto sent = std::make_shared<std::uint64_t>(0);
  return [block, total, sent](std::span<char> buf) -> std::size_t {
    std::size_t filled = 0;
    while (filled < buf.size() && *sent < total) {
      // The block must not be empty, as its size is the divisor. With "abc" and total 5, an 8-byte
      // buffer receives "abcab", copied as 3 then 2 bytes.
      const std::size_t at = static_cast<std::size_t>(*sent % block.size());
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>({buf.size() - filled, block.size() - at, total - *sent}));
      std::memcpy(buf.data() + filled, block.data() + at, n);
      filled += n;
      *sent += n;
    }
    return filled;
  };
}

std::string pattern(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; i += 8) {
    // splitmix64
    x += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // For n = 10 the second word contributes 2 bytes.
    std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, n - i));
  }
  return out;
}

}  // namespace quorv::testing

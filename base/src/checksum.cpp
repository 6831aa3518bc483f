/*
 * Computes three CRCs that can be continued: the result for one piece, passed as prev with the
 * next, gives the checksum of both joined, and 0 starts afresh.
 */
#include "base/checksum.h"

#include <isa-l/crc.h>

#include <array>
#include <climits>

namespace quorv {
namespace {

// ISA-L takes an int length and a mutable pointer (it never writes through it).
constexpr std::size_t kMaxPiece = 1u << 30;

std::array<std::uint64_t, 256> make_crc64nvme_table() {
  constexpr std::uint64_t poly_reflected = 0x9a6c9329ac4bc9b5ULL;  // 0xad93d23594c93659 reflected
  std::array<std::uint64_t, 256> t{};
  for (std::uint64_t i = 0; i < 256; ++i) {
    std::uint64_t c = i;
    // Eight shifts, one per bit of the index, fold the polynomial in whenever a 1 drops out.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ poly_reflected : c >> 1;
    t[i] = c;
  }
  return t;
}

}  // namespace

std::uint32_t crc32c(std::span<const std::uint8_t> data, std::uint32_t prev) {
  // crc32_iscsi works on the raw register, so the complement is taken here on the way in and out;
  // crc32_gzip_refl below does that itself.
  std::uint32_t crc = ~prev;
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kMaxPiece);
    crc = crc32_iscsi(const_cast<unsigned char*>(data.data()), static_cast<int>(n), crc);
    data = data.subspan(n);
  }
  return ~crc;
}

std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t prev) {
  std::uint32_t crc = prev;
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kMaxPiece);
    crc = crc32_gzip_refl(crc, data.data(), n);
    data = data.subspan(n);
  }
  return crc;
}

std::uint64_t crc64nvme(std::span<const std::uint8_t> data, std::uint64_t prev) {
  static const std::array<std::uint64_t, 256> table = make_crc64nvme_table();
  std::uint64_t crc = ~prev;
  for (std::uint8_t b : data) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
  return ~crc;
}

}  // namespace quorv

// Data checksums. Each takes the previous value so that a stream can be checksummed in pieces:
// crc(a + b) == crc(b, crc(a)). Start with 0.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quorv {

// CRC-32C (Castagnoli), as on the blob wire and in S3's CRC32C checksum.
std::uint32_t crc32c(std::span<const std::uint8_t> data, std::uint32_t prev = 0);
// CRC-32 (the zlib / S3 "CRC32" one).
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t prev = 0);
// CRC-64/NVME (S3's CRC64NVME).
std::uint64_t crc64nvme(std::span<const std::uint8_t> data, std::uint64_t prev = 0);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace quorv

// How object data is cut into stripes, and the forms of its ETag.
#pragma once

#include "base/crypto.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::gw {

inline constexpr std::uint64_t kStripeSize = 16ull * 1024 * 1024;

// One stripe of a body: [offset, offset + len).
struct StripeExtent {
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  bool operator==(const StripeExtent&) const = default;
};

// ceil(total / stripe_size) stripes, all full but the last; none for an empty body. Sizes other
// than kStripeSize are for tests.
std::vector<StripeExtent> stripe_plan(std::uint64_t total, std::uint64_t stripe_size = kStripeSize);

// The bytes of one stripe of `data` (which must be the body the plan was made for).
std::span<const std::uint8_t> stripe_bytes(std::span<const std::uint8_t> data, const StripeExtent& stripe);

// The stored form of an ETag: 32 lower-case hexadecimal digits of the MD5, no quotes.
std::string etag_hex(const Md5Digest& digest);
// The "etag" header form: the ETag between double quotes.
std::string quoted_etag(std::string_view etag);

}  // namespace quorv::gw

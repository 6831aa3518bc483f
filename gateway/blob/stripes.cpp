/*
 * Cuts a byte length into consecutive extents, takes the part of a buffer an extent covers, and
 * writes digests as ETag text.
 */
#include "gateway/blob/stripes.h"

#include "base/encoding.h"

#include <algorithm>

namespace quorv::gw {

std::vector<StripeExtent> stripe_plan(std::uint64_t total, std::uint64_t stripe_size) {
  std::vector<StripeExtent> out;
  if (stripe_size == 0) return out;
  // The quotient plus one is an upper bound: 10 bytes by 4 gives {0,4}, {4,4}, {8,2}.
  out.reserve(static_cast<std::size_t>(total / stripe_size + 1));
  for (std::uint64_t offset = 0; offset < total; offset += stripe_size) {
    out.push_back({offset, std::min(stripe_size, total - offset)});
  }
  return out;
}

std::span<const std::uint8_t> stripe_bytes(std::span<const std::uint8_t> data, const StripeExtent& stripe) {
  if (stripe.offset >= data.size()) return {};
  // Clamped, so an extent running past the buffer yields a shorter view.
  const std::uint64_t len = std::min<std::uint64_t>(stripe.len, data.size() - stripe.offset);
  return data.subspan(static_cast<std::size_t>(stripe.offset), static_cast<std::size_t>(len));
}

std::string etag_hex(const Md5Digest& digest) { return hex_lower(digest); }

std::string quoted_etag(std::string_view etag) { return "\"" + std::string(etag) + "\""; }

}  // namespace quorv::gw

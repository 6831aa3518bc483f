// Byte strings as the store passes them around.
#pragma once

#include "base/encoding.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ruvel {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteView b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
using quorv::is_utf8;

}  // namespace ruvel

// Helpers shared by the store tests.
#pragma once

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

#include "ruvel/bytes.h"
#include "ruvel/error.h"
#include "ruvel/types.h"

namespace ruvel {

// "00 62 2f" or "00622f" (spaces and '|' ignored).
inline Bytes hex(std::string_view text) {
  // Digits pair up across skipped characters, and an unpaired last digit adds no byte.
  Bytes out;
  int hi = -1;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    const int v =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (hi < 0) {
      hi = v;
    } else {
      // For 62, hi is 6 and v is 2, so the byte is 6 * 16 + 2 = 98.
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // The separator goes before all bytes but the first, so no space leads or trails.
    if (i) out += ' ';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

inline Bytes bytes_of(std::string_view s) {
  const ByteView v = as_bytes(s);
  return Bytes(v.begin(), v.end());
}

// gtest printers
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.debug(); }
// gtest finds these by argument-dependent lookup, so they must stay in the namespace of the types
// they print.
inline void PrintTo(const RuvelError& e, std::ostream* os) { *os << e.debug(); }

}  // namespace ruvel

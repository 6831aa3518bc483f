/*
 * Renders a duration in the largest unit that fits into it at least once, with the remainder as a
 * decimal fraction without trailing zeros; negative input counts as zero.
 */
#include "ruvel/duration_text.h"

#include <cstdint>

namespace ruvel {

std::string compact_duration(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* symbol;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}, {1, 0, "ns"}};
  for (const Unit& u : kUnits) {
    // Size 1 is exempt so that zero still finds a unit.
    if (ns < u.size && u.size != 1) continue;
    std::string out = std::to_string(ns / u.size);
    std::uint64_t frac = ns % u.size;
    if (frac != 0) {
      std::string digits = std::to_string(frac);
      // Restores the leading zeros the number lost: 1'050 ns leaves 50, padded to "050", which
      // trims to "1.05" microseconds.
      digits.insert(0, static_cast<std::size_t>(u.digits) - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += '.';
      out += digits;
    }
    return out + u.symbol;
  }
  return "0ns";
}

}  // namespace ruvel

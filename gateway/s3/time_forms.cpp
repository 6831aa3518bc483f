/*
 * Turns nanosecond counts into the two UTC text forms. Both functions go through civil, which
 * clamps and cuts to whole seconds, and then print the calendar fields with snprintf.
 */
#include "s3/time_forms.h"

#include <array>
#include <cstdio>

#include "base/calendar.h"

namespace quorv::gw {
namespace {

// Integer division drops the fraction: 1'999'999'999 ns counts as second 1.
CivilTime civil(std::int64_t ns) { return civil_time(ns < 0 ? 0 : ns / 1'000'000'000); }

}  // namespace

std::string s3_timestamp(std::int64_t ns) {
  const CivilTime c = civil(ns);
  std::array<char, 40> buf{};
  const int n = std::snprintf(buf.data(), buf.size(), "%04d-%02u-%02uT%02u:%02u:%02u.000Z", c.year, c.month, c.day,
                              c.hour, c.minute, c.second);
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string http_date(std::int64_t ns) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const CivilTime c = civil(ns);
  std::array<char, 48> buf{};
  // Weekdays index from Sunday as 0, while months count from 1, hence the minus one.
  const int n = std::snprintf(buf.data(), buf.size(), "%s, %02u %s %04d %02u:%02u:%02u GMT", kDays[c.weekday], c.day,
                              kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace quorv::gw

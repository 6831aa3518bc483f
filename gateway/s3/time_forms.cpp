#include "s3/time_forms.h"

#include <array>
#include <chrono>
#include <cstdio>

namespace quorv::gw {
namespace {

struct Civil {
  int year;
  unsigned month, day, weekday;  // weekday 0 = Sunday
  unsigned hour, minute, second;
};

Civil civil(std::int64_t ns) {
  using namespace std::chrono;
  const std::int64_t secs = ns < 0 ? 0 : ns / 1'000'000'000;
  const sys_seconds t{seconds{secs}};
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{t - day};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          weekday{day}.c_encoding(),
          static_cast<unsigned>(hms.hours().count()),
          static_cast<unsigned>(hms.minutes().count()),
          static_cast<unsigned>(hms.seconds().count())};
}

}  // namespace

std::string s3_timestamp(std::int64_t ns) {
  const Civil c = civil(ns);
  std::array<char, 40> buf{};
  const int n = std::snprintf(buf.data(), buf.size(), "%04d-%02u-%02uT%02u:%02u:%02u.000Z", c.year, c.month, c.day,
                              c.hour, c.minute, c.second);
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string http_date(std::int64_t ns) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Civil c = civil(ns);
  std::array<char, 48> buf{};
  const int n = std::snprintf(buf.data(), buf.size(), "%s, %02u %s %04d %02u:%02u:%02u GMT", kDays[c.weekday], c.day,
                              kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace quorv::gw

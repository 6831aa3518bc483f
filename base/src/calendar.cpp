#include "base/calendar.h"

#include <array>
#include <chrono>
#include <cstdio>

namespace quorv {

std::int64_t days_from_civil(int year, int month, int day) {
  using namespace std::chrono;
  // Adding months to a year and month carries into the year; adding days to a day count carries
  // across months, so every field may stand outside its range.
  const year_month first_month = std::chrono::year{year} / January + months{month - 1};
  const sys_days first_day{first_month / 1};
  return (first_day + days{day - 1}).time_since_epoch().count();
}

CivilTime civil_time(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds{unix_seconds}};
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

std::string amz_date(std::uint64_t unix_seconds) {
  const CivilTime c = civil_time(static_cast<std::int64_t>(unix_seconds));
  std::array<char, 48> buf{};
  const int n = std::snprintf(buf.data(), buf.size(), "%04d%02u%02uT%02u%02u%02uZ", c.year, c.month, c.day, c.hour,
                              c.minute, c.second);
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace quorv

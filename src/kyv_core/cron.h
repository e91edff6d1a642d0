// The one cron dialect of the system and its timestamp formats. Times shown
// to callers are RFC 3339 in UTC to the second.
#pragma once

#include <cstdint>
#include <string>

namespace kyv_core::cron {

// "YYYY-MM-DDTHH:MM:SSZ" of `seconds` since the epoch, in UTC; the year is
// zero-padded to at least four digits. Never fails.
std::string rfc3339(std::int64_t seconds);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
Civil civil_from_days(std::int64_t days);

}  // namespace kyv_core::cron

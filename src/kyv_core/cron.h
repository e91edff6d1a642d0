// The one cron dialect of the system and its timestamp formats. Times shown
// to callers are RFC 3339 in UTC to the second; backup object keys, snapshot
// names and S3 request dates use the compact stamp. There is no time-zone
// database: a schedule is read in UTC or a fixed offset from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// "YYYYMMDDTHHMMSSZ" of `seconds` in UTC. Never fails.
std::string compact_utc(std::int64_t seconds);
// The seconds of a compact stamp; nothing for any other text. The day is not
// checked against its month (31 February counts on into March).
std::optional<std::int64_t> parse_compact_utc(std::string_view text);

// Seconds east of UTC of "UTC", "Z", "" or a fixed offset ("+02:00",
// "UTC-0530", "+5"); a named zone is refused with Invalid.
std::int32_t parse_offset(std::string_view text);

// A compiled five-field cron expression (or alias) read in a fixed offset.
struct Schedule {
  std::string text;  // as written, trimmed
  std::uint64_t minutes = 0;
  std::uint32_t hours = 0;
  std::uint32_t days = 0;  // bit n: day of month n
  std::int32_t offset = 0;
  std::uint16_t months = 0;  // bit n: month n
  bool day_star = false;
  bool weekday_star = false;
  std::uint8_t weekdays = 0;  // bit 0: Sunday

  // Refuses with Invalid what is not an expression, or one that never fires.
  static Schedule parse_in(std::string_view text, std::int32_t offset);
  // The first firing second strictly after `t`; nothing within 2928 days.
  std::optional<std::int64_t> next_after(std::int64_t t) const;
  bool operator==(const Schedule&) const = default;
};

// One field of an expression: its bit set and whether an unrestricted "*"
// (or "*/1") item was in it. Throws Invalid with the field message.
struct FieldBits {
  std::uint64_t bits = 0;
  bool star = false;
};
FieldBits field(std::string_view text, unsigned low, unsigned high,
                const std::string_view* names, std::size_t name_count, std::string_view label);

// The names of jobs, backup schedules and destinations: 1 to 30 of
// [a-z0-9-], a letter first, no hyphen last. `kind` names the sort of thing
// in the refusal ("job", "backup", "destination").
void validate_name(std::string_view kind, std::string_view name);

// How late a missed occurrence may still start, in whole seconds: one hour
// when absent, at most 31 days. Throws Invalid with the duration reader's
// message.
std::uint64_t parse_grace(const std::optional<std::string>& text);

}  // namespace kyv_core::cron

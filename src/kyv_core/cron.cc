/*
 * Converts between epoch seconds, calendar dates and UTC stamps, and compiles cron expressions
 * into bit sets that can be searched for the next firing time. The stamp writers and the schedule
 * search split a time into a day and the seconds within it by floor division, then use the
 * day-number conversion. Parsing turns each of five fields into a mask and runs the search once to
 * refuse an expression without a firing. Bad input ends in an empty optional or a thrown Invalid
 * error, depending on the function.
 */
#include "kyv_core/cron.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/text.h"

namespace kyv_core::cron {

namespace {

// Floor division, so times before the epoch land on the right day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// An unsigned 32-bit decimal number with at most one leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) { return text::to_lower_ascii(s); }

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kWeekdays = {"sun", "mon", "tue", "wed",
                                                       "thu", "fri", "sat"};

struct Alias {
  std::string_view name;
  std::string_view expr;
};
constexpr std::array<Alias, 7> kAliases = {{{"@yearly", "0 0 1 1 *"},
                                            {"@annually", "0 0 1 1 *"},
                                            {"@monthly", "0 0 1 * *"},
                                            {"@weekly", "0 0 * * 0"},
                                            {"@daily", "0 0 * * *"},
                                            {"@midnight", "0 0 * * *"},
                                            {"@hourly", "0 * * * *"}}};

}  // namespace

// Both directions work on 400-year eras of 146097 days, counted from
// 0000-03-01 so that the leap day ends each year.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // January and February count as months 10 and 11 of the year before, which puts 29 February last
  // and keeps the month offsets the same in leap years.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(year, 400);
  const auto yoe = static_cast<std::int64_t>(year - era * 400);
  const std::int64_t mp = (static_cast<std::int64_t>(month) + 9) % 12;
  // (153 * mp + 2) / 5 is the number of days before the month, counted from March: 0 for March, 31
  // for April, 61 for May.
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(day) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = floor_div(days, 146097);
  const std::int64_t doe = days - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: doe 146096 gives 145999 / 365 = 399, where 146000 would give a year 400 outside the era.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::string rfc3339(std::int64_t seconds) {
  // Flooring keeps rest within 0 to 86399 for times before the epoch too: -1 becomes day -1 and
  // second 86399, printed as 1969-12-31T23:59:59Z.
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t rest = seconds - days * 86400;
  const Civil c = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, rest / 3600,
                     (rest % 3600) / 60, rest % 60);
}

std::string compact_utc(std::int64_t seconds) {
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t rest = seconds - days * 86400;
  const Civil c = civil_from_days(days);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, rest / 3600,
                     (rest % 3600) / 60, rest % 60);
}

std::optional<std::int64_t> parse_compact_utc(std::string_view t) {
  if (t.size() != 16 || t[8] != 'T' || t[15] != 'Z') return std::nullopt;
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<unsigned> {
    unsigned v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(t[i] - '0');
    }
    return v;
  };
  auto year = num(0, 4), month = num(4, 2), day = num(6, 2), hour = num(9, 2), minute = num(11, 2),
       second = num(13, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 59) {
    return std::nullopt;
  }
  return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::int32_t parse_offset(std::string_view input) {
  auto refuse = [&]() -> error::Error {
    return error::Error::invalid(fmt::format(
        "timezone {}: UTC or a fixed offset such as +02:00 (named zones are not supported)",
        text::quote(input)));
  };
  std::string_view s = trim_space(input);
  if (s.empty() || s == "Z" || text::iequals_ascii(s, "UTC")) return 0;
  // A prefix before an offset must be all upper or all lower case, and a sign has to follow:
  // "utc+2" is read, "Utc+2" and "UTC2" are refused.
  if (s.starts_with("UTC") || s.starts_with("utc")) s.remove_prefix(3);
  if (s.empty() || (s.front() != '+' && s.front() != '-')) throw refuse();
  const int sign = s.front() == '+' ? 1 : -1;
  s.remove_prefix(1);
  auto digits = [](std::string_view d) -> std::optional<std::uint64_t> {
    if (d.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : d) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
      if (v > 1000000) return std::nullopt;
    }
    return v;
  };
  std::optional<std::uint64_t> hours, minutes;
  if (auto colon = s.find(':'); colon != std::string_view::npos) {
    hours = digits(s.substr(0, colon));
    minutes = digits(s.substr(colon + 1));
  } else if (s.size() == 4) {
    // Four digits without a colon are HHMM, so "0530" is 5 hours 30 minutes; any other length is
    // taken as hours alone, so "530" is refused as too large.
    hours = digits(s.substr(0, 2));
    minutes = digits(s.substr(2));
  } else {
    hours = digits(s);
    minutes = 0;
  }
  if (!hours || !minutes || *hours > 14 || *minutes > 59) throw refuse();
  return sign * static_cast<std::int32_t>(*hours * 3600 + *minutes * 60);
}

FieldBits field(std::string_view text_in, unsigned low, unsigned high,
                const std::string_view* names, std::size_t name_count, std::string_view label) {
  auto fail = [&](const std::string& why) -> error::Error {
    return error::Error::invalid(fmt::format("cron {} {}: {}", label, text::quote(text_in), why));
  };
  auto value = [&](std::string_view v) -> std::uint32_t {
    if (auto n = parse_u32(v)) return *n;
    const std::string l = lower(v);
    for (std::size_t i = 0; i < name_count; ++i) {
      // Names match whole and count from the field's low end: "jan" is entry 0 and gives 1 because
      // low is 1, while "sun" gives 0.
      if (names[i] == l) return static_cast<std::uint32_t>(i + (low == 1 ? 1 : 0));
    }
    throw fail(fmt::format("{} is not a number or a name", text::quote(v)));
  };
  FieldBits out;
  std::string_view rest = text_in;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    if (item.empty()) throw fail("empty list item");
    std::uint32_t step = 1;
    bool has_step = false;
    std::string_view range = item;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      std::string_view st = item.substr(slash + 1);
      auto n = parse_u32(st);
      if (!n) throw fail(fmt::format("step {} is not a number", text::quote(st)));
      if (*n == 0) throw fail("a step of 0");
      step = *n;
      has_step = true;
    }
    std::uint32_t start = 0, end = 0;
    if (range == "*") {
      start = low;
      end = high;
      if (step == 1) out.star = true;
    } else if (auto dash = range.find('-'); dash != std::string_view::npos) {
      start = value(range.substr(0, dash));
      end = value(range.substr(dash + 1));
    } else {
      start = value(range);
      // A single start with a step runs to the top of the field: minute "5/15" sets 5, 20, 35 and
      // 50.
      end = has_step ? high : start;
    }
    // A range may not wrap, so "fri-sun" (5-0) is refused while "fri-7" passes. The check also
    // bounds the shift below, provided the caller keeps high under 64.
    if (!(low <= start && start <= end && end <= high)) {
      throw fail(fmt::format("{}-{} is outside {}-{}", start, end, low, high));
    }
    // The counter has 64 bits because step may be as large as 4294967295; adding that to a 32-bit
    // value would wrap round and keep the loop going.
    for (std::uint64_t v = start; v <= end; v += step) out.bits |= std::uint64_t{1} << v;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Schedule Schedule::parse_in(std::string_view input, std::int32_t offset) {
  const std::string_view trimmed = trim_space(input);
  std::string_view expr = trimmed;
  const std::string l = lower(trimmed);
  bool alias = false;
  for (const auto& a : kAliases) {
    if (a.name == l) {
      expr = a.expr;
      alias = true;
      break;
    }
  }
  if (!alias && trimmed.starts_with("@")) {
    throw error::Error::invalid(fmt::format(
        "cron {}: aliases are @yearly, @monthly, @weekly, @daily and @hourly", text::quote(trimmed)));
  }
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i < expr.size();) {
    while (i < expr.size() && is_space(expr[i])) ++i;
    std::size_t j = i;
    while (j < expr.size() && !is_space(expr[j])) ++j;
    if (j > i) parts.push_back(expr.substr(i, j - i));
    i = j;
  }
  if (parts.size() != 5) {
    throw error::Error::invalid(fmt::format(
        "cron {}: five fields (minute hour day-of-month month day-of-week) or an alias such as @daily",
        text::quote(trimmed)));
  }
  Schedule s;
  s.text = std::string(trimmed);
  s.offset = offset;
  s.minutes = field(parts[0], 0, 59, nullptr, 0, "minute").bits;
  s.hours = static_cast<std::uint32_t>(field(parts[1], 0, 23, nullptr, 0, "hour").bits);
  const FieldBits dom = field(parts[2], 1, 31, nullptr, 0, "day of month");
  s.days = static_cast<std::uint32_t>(dom.bits);
  s.months = static_cast<std::uint16_t>(
      field(parts[3], 1, 12, kMonths.data(), kMonths.size(), "month").bits);
  const FieldBits dow = field(parts[4], 0, 7, kWeekdays.data(), kWeekdays.size(), "day of week");
  std::uint64_t wd = dow.bits;
  // Sunday may be written 0 or 7. next_after only tests bits 0 to 6, so bit 7 is folded into bit
  // 0; otherwise a schedule for day 7 alone would never match.
  if (wd & (1u << 7)) wd = (wd & ~std::uint64_t{1u << 7}) | 1u;
  s.weekdays = static_cast<std::uint8_t>(wd);
  s.day_star = dom.star;
  s.weekday_star = dow.star;
  // The trial search starts at a fixed time, so acceptance does not depend on the clock. "0 0 30 2
  // *" is refused here, but "0 0 30 2 1" passes because the Mondays of February match.
  if (!s.next_after(946684800)) {
    throw error::Error::invalid(fmt::format("cron {}: never fires", text::quote(trimmed)));
  }
  return s;
}

std::optional<std::int64_t> Schedule::next_after(std::int64_t t) const {
  const std::int64_t l = t + offset;
  // Rounds up to the next whole minute, strictly later: 59 gives 60 and 60 gives 120, so passing a
  // firing time back in yields the one after it.
  const std::int64_t s = floor_div(l, 60) * 60 + 60;
  const std::int64_t d0 = floor_div(s, 86400);
  const std::int64_t m0 = (s - d0 * 86400) / 60;
  // The longest gap between leap days spans a century year without one: 2096-02-29 to 2104-02-29
  // is 2921 days, which still fits.
  for (std::int64_t i = 0; i < 2928; ++i) {
    const std::int64_t d = d0 + i;
    const Civil c = civil_from_days(d);
    if (!(months & (1u << c.month))) continue;
    const bool dom = (days >> c.day) & 1u;
    // Day 0 was a Thursday, hence + 4 for a count from Sunday. The + 7 and second % 7 repair the
    // negative remainder of days before the epoch: day -5 gives -1, then 6, a Saturday.
    const auto wday = static_cast<unsigned>(((d + 4) % 7 + 7) % 7);
    const bool dow = (weekdays >> wday) & 1u;
    bool fires = false;
    if (day_star && weekday_star) {
      fires = true;
    } else if (day_star) {
      fires = dow;
    } else if (weekday_star) {
      fires = dom;
    } else {
      // With both day fields restricted, either is enough: "0 0 1 * 1" fires on the first of the
      // month and on Mondays.
      fires = dom || dow;
    }
    if (!fires) continue;
    for (std::int64_t j = i == 0 ? m0 : 0; j < 1440; ++j) {
      if (((hours >> (j / 60)) & 1u) && ((minutes >> (j % 60)) & 1u)) {
        // Goes back from local time to UTC: with offset 7200, a 09:00 firing on day 0 returns
        // 32400 - 7200 = 25200, which is 07:00 UTC.
        return d * 86400 + j * 60 - offset;
      }
    }
  }
  return std::nullopt;
}

void validate_name(std::string_view kind, std::string_view name) {
  bool ok = !name.empty() && name.size() <= 30 && name.front() >= 'a' && name.front() <= 'z' &&
            name.back() != '-';
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) ok = false;
  }
  if (!ok) {
    throw error::Error::invalid(fmt::format(
        "{} name {}: up to 30 characters of [a-z0-9-], starting with a letter", kind, text::quote(name)));
  }
}

std::uint64_t parse_grace(const std::optional<std::string>& text_in) {
  if (!text_in) return 3600;
  auto d = flex::parse_duration(*text_in);
  if (!d) throw error::Error::invalid(d.error());
  // 2678400 seconds are 31 days; a longer duration is cut to that without an error.
  return std::min<std::uint64_t>(d->secs, 2678400);
}

}  // namespace kyv_core::cron

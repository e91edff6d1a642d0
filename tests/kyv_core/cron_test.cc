/*
 * Exercises the cron module in two ways: hand-worked tables pin down exact results and refusal
 * texts, and seeded pseudo-random runs compare the module with independent answers built on
 * <chrono>. Expected times in the tables come from a helper that itself calls days_from_civil, so
 * they are only as good as that function, which the final test checks against <chrono>. Schedules
 * are parsed with a fixed offset in seconds, searched in UTC, and judged in local time by adding
 * that offset. Refusals are compared as whole message strings, so rewording an error in the module
 * breaks these tables.
 */
#include "kyv_core/cron.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_core::cron {
namespace {

// Negative seconds must round down to the earlier day: -1 is the last second of 1969, not a time
// on 1 January 1970. The largest 64-bit value shows that the year may grow past four digits
// without overflow.
TEST(Cron, Rfc3339WritesUtcToTheSecond) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1704164645, "2024-01-02T03:04:05Z"},
      {951782400, "2000-02-29T00:00:00Z"},   // a leap day of a 400-year leap year
      {4107542400, "2100-03-01T00:00:00Z"},  // 2100 has no leap day
      {4107456000, "2100-02-28T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {std::numeric_limits<std::int64_t>::max(), "292277026596-12-04T15:30:07Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339(c.seconds), c.text) << c.seconds;
}

TEST(Cron, CivilDaysRoundTrip) {
  // The span is about 2190 years either side of 1970, so it crosses year 0. The step of 997 days
  // is prime, which makes the samples drift through months and days instead of repeating one date.
  for (std::int64_t d = -800000; d <= 800000; d += 997) {
    const Civil c = civil_from_days(d);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), d);
  }
}

// Turns a refusal into its text so that tests can compare it. The kind check does not stop the
// test, so the message is still returned; an exception of another type escapes and fails the test.
std::string message_of(auto&& f) {
  try {
    f();
  } catch (const error::Error& e) {
    EXPECT_NE(e.get<error::Invalid>(), nullptr) << e.message();
    return e.message();
  }
  // Stands for a call that was accepted. It differs from the expected messages, so a missing
  // refusal shows up as a mismatch.
  return "(no error)";
}

// Seconds of a UTC wall time.
std::int64_t utc(std::int64_t y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

// The first `n` firing times after `t`.
std::vector<std::int64_t> firings(const Schedule& s, std::int64_t t, int n) {
  std::vector<std::int64_t> out;
  for (int i = 0; i < n; ++i) {
    // Each result becomes the next starting point, which works only because next_after is strictly
    // later than its argument. An exhausted schedule gives a shorter list, and the comparison with
    // the wanted list then fails.
    auto next = s.next_after(t);
    if (!next) break;
    out.push_back(*next);
    t = *next;
  }
  return out;
}

TEST(Cron, CompactStampsWriteAndReadBack) {
  EXPECT_EQ(compact_utc(0), "19700101T000000Z");
  EXPECT_EQ(compact_utc(utc(2025, 3, 4, 5, 6, 7)), "20250304T050607Z");
  EXPECT_EQ(compact_utc(-1), "19691231T235959Z");
  for (std::int64_t t : {std::int64_t{0}, utc(2025, 3, 4, 5, 6, 7), std::int64_t{-86401},
                         utc(9999, 12, 31, 23, 59, 59)}) {
    EXPECT_EQ(parse_compact_utc(compact_utc(t)), t) << t;
  }
  // 31 February counts on into March.
  EXPECT_EQ(parse_compact_utc("20250231T000000Z"), utc(2025, 3, 3));
  // These cover a wrong length, lower-case letters, fields just outside their range (hour 24,
  // minute 60 and second 60 included) and a non-digit in a digit's place with the length kept at
  // 16.
  for (const char* bad : {"19700101T000000", "19700101T000000ZZ", "19700101t000000Z",
                          "19700101T000000z", "19700001T000000Z", "19701301T000000Z",
                          "19700100T000000Z", "19700132T000000Z", "19700101T240000Z",
                          "19700101T006000Z", "19700101T000060Z", "1970-101T000000Z",
                          "1970010 T000000Z", ""}) {
    EXPECT_EQ(parse_compact_utc(bad), std::nullopt) << bad;
  }
}

TEST(Cron, OffsetsAreUtcOrFixed) {
  struct Case {
    const char* text;
    std::int32_t seconds;
  };
  // Blank text means UTC, and the UTC prefix ignores case. Minutes are optional, with or without a
  // colon, and the sign covers both parts: -0530 is -(5 * 3600 + 30 * 60) = -19800. The limit is
  // 14:59 either way.
  const Case good[] = {{"", 0},          {"  ", 0},          {"Z", 0},       {"UTC", 0},
                       {"utc", 0},       {"uTc", 0},         {" UTC ", 0},   {"+02:00", 7200},
                       {"UTC-0530", -19800}, {"+5", 18000},  {"+0530", 19800}, {"+05:30", 19800},
                       {"+14:59", 53940}, {"-14:59", -53940}, {"utc+1", 3600}, {"-0", 0}};
  for (const auto& c : good) EXPECT_EQ(parse_offset(c.text), c.seconds) << c.text;
  // A sign is required, and three digits such as +530 are refused, not read as 5:30.
  for (const char* bad : {"+15", "+14:60", "GMT", "Utc+2", "+", "-", "+02:", "+530", "Europe/Paris",
                          "02:00", "+:30", "+0x1"}) {
    EXPECT_EQ(message_of([&] { parse_offset(bad); }),
              fmt::format("timezone \"{}\": UTC or a fixed offset such as +02:00 (named zones are "
                          "not supported)",
                          bad))
        << bad;
  }
  // The refusal quotes the input untrimmed.
  EXPECT_EQ(message_of([] { parse_offset(" GMT"); }),
            "timezone \" GMT\": UTC or a fixed offset such as +02:00 (named zones are not supported)");
}

TEST(Cron, ExpressionsThatAreRefused) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A single value is checked as a range of itself, hence 61-61, and names become numbers before
  // the range check, hence 6-0 for sat-sun. 4294967296 is 2^32: it must be refused, because cut to
  // 32 bits it would become the valid minute 0. Dates that exist in no year, such as 30 February,
  // are refused at parse time, so they don't yield a schedule without firings.
  const Case cases[] = {
      {"@reboot", "cron \"@reboot\": aliases are @yearly, @monthly, @weekly, @daily and @hourly"},
      {"* * * *", "cron \"* * * *\": five fields (minute hour day-of-month month day-of-week) or an "
                  "alias such as @daily"},
      {" * * * * * * ", "cron \"* * * * * *\": five fields (minute hour day-of-month month "
                        "day-of-week) or an alias such as @daily"},
      {"0 0 30 2 *", "cron \"0 0 30 2 *\": never fires"},
      {"0 0 31 4 *", "cron \"0 0 31 4 *\": never fires"},
      {"61 * * * *", "cron minute \"61\": 61-61 is outside 0-59"},
      {"60 * * * *", "cron minute \"60\": 60-60 is outside 0-59"},
      {"1,,2 * * * *", "cron minute \"1,,2\": empty list item"},
      {"*/0 * * * *", "cron minute \"*/0\": a step of 0"},
      {"*/x * * * *", "cron minute \"*/x\": step \"x\" is not a number"},
      {"0 0 * JANUARY *", "cron month \"JANUARY\": \"JANUARY\" is not a number or a name"},
      {"0 0 * * sat-sun", "cron day of week \"sat-sun\": 6-0 is outside 0-7"},
      {"-5 * * * *", "cron minute \"-5\": \"\" is not a number or a name"},
      {"5- * * * *", "cron minute \"5-\": \"\" is not a number or a name"},
      {"0 10-2 * * *", "cron hour \"10-2\": 10-2 is outside 0-23"},
      {"0 0 0 * *", "cron day of month \"0\": 0-0 is outside 1-31"},
      {"0 0 * 0 *", "cron month \"0\": 0-0 is outside 1-12"},
      {"4294967296 * * * *", "cron minute \"4294967296\": \"4294967296\" is not a number or a name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { Schedule::parse_in(c.text, 0); }), c.message) << c.text;
  }
}

TEST(Cron, ExpressionsFireWhenTheyShould) {
  // Half a minute past noon, so a search has to move up to the next whole minute: the every-minute
  // schedule gives 12:01, not 12:00.
  const std::int64_t base = utc(2025, 3, 4, 12, 0, 30);  // a Tuesday
  struct Case {
    const char* text;
    std::int32_t offset;
    std::int64_t after;
    std::vector<std::int64_t> want;
  };
  // With an offset of 7200, local 03:00 is 01:00 UTC. When day of month and weekday are both
  // restricted, either is enough: "0 0 13 * 5" fires on Friday the 7th and on Thursday the 13th,
  // and "0 0 31 4 1" stays valid through its Mondays. From 2096 the next 29 February is in 2104,
  // so the search must reach eight years ahead.
  const Case cases[] = {
      {"*/15 * * * *", 0, base,
       {utc(2025, 3, 4, 12, 15), utc(2025, 3, 4, 12, 30), utc(2025, 3, 4, 12, 45), utc(2025, 3, 4, 13, 0)}},
      {"5/20 * * * *", 0, base, {utc(2025, 3, 4, 12, 5), utc(2025, 3, 4, 12, 25), utc(2025, 3, 4, 12, 45)}},
      {"1-5/2 * * * *", 0, base, {utc(2025, 3, 4, 12, 1), utc(2025, 3, 4, 12, 3), utc(2025, 3, 4, 12, 5)}},
      {"* * * * *", 0, base, {utc(2025, 3, 4, 12, 1)}},
      // A firing minute itself gives the next one.
      {"* * * * *", 0, utc(2025, 3, 4, 12, 1), {utc(2025, 3, 4, 12, 2)}},
      {"0 3 * * *", 7200, base, {utc(2025, 3, 5, 1, 0)}},
      {" @Daily ", 0, base, {utc(2025, 3, 5)}},
      {"@annually", 0, base, {utc(2026, 1, 1)}},
      {"@midnight", 3600, base, {utc(2025, 3, 4, 23)}},
      {"0 0 13 * 5", 0, base, {utc(2025, 3, 7), utc(2025, 3, 13), utc(2025, 3, 14), utc(2025, 3, 21)}},
      {"0 0 13 * *", 0, base, {utc(2025, 3, 13), utc(2025, 4, 13)}},
      {"0 0 * * 5", 0, base, {utc(2025, 3, 7), utc(2025, 3, 14)}},
      {"0 0 * * 5-7", 0, base, {utc(2025, 3, 7), utc(2025, 3, 8), utc(2025, 3, 9), utc(2025, 3, 14)}},
      {"0 0 31 4 1", 0, base, {utc(2025, 4, 7), utc(2025, 4, 14)}},
      // */2 restricts the day of month: odd days, or Mondays.
      {"0 0 */2 * 1", 0, utc(2025, 3, 1, 1), {utc(2025, 3, 3), utc(2025, 3, 5), utc(2025, 3, 7)}},
      {"0 0 29 2 *", 0, utc(2096, 3, 1), {utc(2104, 2, 29)}},
      {"0 0 1 jan-MAR *", 0, base, {utc(2026, 1, 1), utc(2026, 2, 1), utc(2026, 3, 1), utc(2027, 1, 1)}},
      {"30 23 * * *", 0, -7200, {-1800, 84600}},
  };
  for (const auto& c : cases) {
    const Schedule s = Schedule::parse_in(c.text, c.offset);
    // Only as many firings are requested as the row lists, so each row checks the start of the
    // sequence.
    EXPECT_EQ(firings(s, c.after, static_cast<int>(c.want.size())), c.want) << c.text;
  }
  EXPECT_EQ(Schedule::parse_in(" @Daily ", 0).text, "@Daily");
  // 7, 0 and SUN are one day.
  for (const char* sunday : {"0 0 * * 7", "0 0 * * SUN"}) {
    Schedule s = Schedule::parse_in(sunday, 0);
    // Gives both schedules the same text, so the comparison turns on what was parsed.
    s.text = "0 0 * * 0";
    EXPECT_EQ(s, Schedule::parse_in("0 0 * * 0", 0)) << sunday;
  }
}

TEST(Cron, NamesAndGrace) {
  // The longest name here has exactly 30 characters; the last one in the refused list has 31.
  // Doubled inner dashes pass, while a trailing dash does not.
  for (const char* good : {"a", "nightly", "a--b", "a1", "abcdefghijabcdefghijabcdefghij"}) {
    EXPECT_NO_THROW(validate_name("backup", good)) << good;
  }
  for (const char* bad : {"", "a-", "1a", "-a", "Nightly", "ab_c", "caf\xc3\xa9",
                          "abcdefghijabcdefghijabcdefghija"}) {
    EXPECT_EQ(message_of([&] { validate_name("destination", bad); }),
              fmt::format("destination name {}: up to 30 characters of [a-z0-9-], starting with a letter",
                          text::quote(bad)))
        << bad;
  }
  // An absent value means one hour. Fractions of a second are dropped, so 1500ms gives 1, and long
  // values are capped at 31 days: 40d would be 3456000 but gives 2678400.
  EXPECT_EQ(parse_grace(std::nullopt), 3600u);
  EXPECT_EQ(parse_grace("0s"), 0u);
  EXPECT_EQ(parse_grace("1500ms"), 1u);
  EXPECT_EQ(parse_grace("40d"), 2678400u);
  EXPECT_EQ(parse_grace("2h"), 7200u);
  EXPECT_NE(message_of([] { parse_grace("soon"); }), "(no error)");
}


TEST(Cron, AStepBeyondTheFieldSetsOnlyItsStart) {
  // A step near the 32-bit limit must not wrap back into the field.
  const Schedule s = Schedule::parse_in("5/4294967295 * * * *", 0);
  // Bit n of the mask stands for minute n. In 32 bits, 5 + 4294967295 wraps to 4, which would
  // wrongly set bit 4 as well.
  EXPECT_EQ(s.minutes, std::uint64_t{1} << 5);
  EXPECT_EQ(Schedule::parse_in("*/4294967295 * * * *", 0).minutes, std::uint64_t{1});
}

// Whether the schedule's day rule lets local day `day` fire, by the
// calendar of <chrono>.
bool day_fires(const Schedule& s, std::chrono::sys_days day) {
  using namespace std::chrono;
  const year_month_day ymd{day};
  const unsigned month = static_cast<unsigned>(ymd.month());
  const unsigned dom = static_cast<unsigned>(ymd.day());
  if (!((s.months >> month) & 1u)) return false;
  const bool by_dom = (s.days >> dom) & 1u;
  // c_encoding counts Sunday as 0 to Saturday as 6, so a Sunday written as 7 must already be
  // stored in bit 0.
  const bool by_dow = (s.weekdays >> weekday{day}.c_encoding()) & 1u;
  // A starred field leaves the decision to the other one; with both restricted, a match in either
  // suffices.
  if (s.day_star && s.weekday_star) return true;
  if (s.day_star) return by_dow;
  if (s.weekday_star) return by_dom;
  return by_dom || by_dow;
}

// Whether it fires in the minute that starts at local second `l`.
bool fires_local(const Schedule& s, std::int64_t l) {
  using namespace std::chrono;
  const sys_seconds at{seconds{l}};
  // floor, unlike truncation, keeps the minute of the day non-negative before 1970: local second
  // -60 belongs to the previous day, at minute 1439, which is 23:59.
  const sys_days day = floor<days>(at);
  const auto minute_of_day = duration_cast<minutes>(at - day).count();
  return day_fires(s, day) && ((s.hours >> (minute_of_day / 60)) & 1u) && ((s.minutes >> (minute_of_day % 60)) & 1u);
}

TEST(Cron, NextAfterAgreesWithAMinuteByMinuteSearch) {
  // The fixed seed repeats the same generator sequence on each run, so a failure can be
  // reproduced.
  std::mt19937_64 rng(20261228);
  // Writes one random field within low to high. Ranges are built with b no smaller than a, so the
  // syntax and bounds are valid and a refusal can only come from the combination of fields.
  auto pick = [&](unsigned low, unsigned high) -> std::string {
    switch (rng() % 6) {
      case 0: return "*";
      case 1: return fmt::format("*/{}", 1 + rng() % 7);
      case 2: {
        unsigned a = low + static_cast<unsigned>(rng() % (high - low + 1));
        unsigned b = a + static_cast<unsigned>(rng() % (high - a + 1));
        return fmt::format("{}-{}", a, b);
      }
      case 3: {
        unsigned a = low + static_cast<unsigned>(rng() % (high - low + 1));
        return fmt::format("{}/{}", a, 1 + rng() % 9);
      }
      case 4: {
        unsigned a = low + static_cast<unsigned>(rng() % (high - low + 1));
        unsigned b = low + static_cast<unsigned>(rng() % (high - low + 1));
        return fmt::format("{},{}", a, b);
      }
      default: return std::to_string(low + rng() % (high - low + 1));
    }
  };
  // These are whole minutes, so a firing on a local minute is also on a UTC minute, as the check
  // on the remainder below requires.
  const std::int32_t offsets[] = {0, 7200, -19800, 53940, -3600};
  int checked = 0;
  for (int i = 0; i < 10000; ++i) {
    const std::string expr = fmt::format("{} {} {} {} {}", pick(0, 59), pick(0, 23), pick(1, 31), pick(1, 12),
                                         pick(0, 7));
    const std::int32_t offset = offsets[rng() % 5];
    std::optional<Schedule> s;
    try {
      s = Schedule::parse_in(expr, offset);
    } catch (const error::Error&) {
      continue;  // never fires
    }
    // Times from 1900 to 2200, before the epoch included.
    const std::int64_t t = -2208988800LL + static_cast<std::int64_t>(rng() % 9467280000ULL);
    auto got = s->next_after(t);
    ASSERT_TRUE(got.has_value()) << expr;
    ASSERT_GT(*got, t) << expr;
    // The remainder of a negative time is negative in C++; adding 60 brings it into 0-59, as in
    // -90, which gives -30 and then 30.
    ASSERT_EQ(((*got % 60) + 60) % 60, 0) << expr;
    ASSERT_TRUE(fires_local(*s, *got + offset)) << expr << " at " << rfc3339(*got);
    // No firing minute between t and the answer, searched in local time:
    // a day the day rule refuses is passed whole, any other minute by minute.
    using namespace std::chrono;
    const std::int64_t end = *got + offset;
    // The first local minute strictly after t: 90 gives 120, and exactly 120 gives 180, matching
    // the strict rule of next_after.
    std::int64_t m = floor<minutes>(sys_seconds{seconds{t + offset}}).time_since_epoch().count() * 60 + 60;
    // Stops short of the answer, which has already been shown to fire.
    while (m < end) {
      const sys_days day = floor<days>(sys_seconds{seconds{m}});
      if (!day_fires(*s, day)) {
        // Goes to the next local midnight. No firing is skipped, since fires_local needs day_fires
        // too, and schedules with gaps of years stay affordable.
        m = (day + days{1}).time_since_epoch().count() * 86400;
        continue;
      }
      ASSERT_FALSE(fires_local(*s, m)) << expr << " fires at local " << rfc3339(m) << " before " << rfc3339(*got);
      m += 60;
    }
    ++checked;
  }
  // Refused expressions are skipped above, so without this floor a parser that refused everything
  // would pass.
  EXPECT_GT(checked, 8000);
}

TEST(Cron, CalendarAgreesWithChrono) {
  using namespace std::chrono;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // About ±3000 years around the epoch.
    const std::int64_t t = static_cast<std::int64_t>(rng() % 190000000000ULL) - 95000000000LL;
    const sys_seconds at{seconds{t}};
    const sys_days day = floor<days>(at);
    const year_month_day ymd{day};
    const hh_mm_ss hms{at - day};
    const int y = static_cast<int>(ymd.year());
    const unsigned mo = static_cast<unsigned>(ymd.month()), d = static_cast<unsigned>(ymd.day());
    // Checked for negative years as well, unlike the text forms below.
    ASSERT_EQ(days_from_civil(y, mo, d), day.time_since_epoch().count()) << t;
    // The expected texts pad the year to four digits, which does not describe years below 0.
    if (y >= 0 && y <= 9999) {
      const auto h = hms.hours().count(), mi = hms.minutes().count(), s = hms.seconds().count();
      ASSERT_EQ(rfc3339(t), fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, mo, d, h, mi, s)) << t;
      ASSERT_EQ(compact_utc(t), fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", y, mo, d, h, mi, s)) << t;
      ASSERT_EQ(parse_compact_utc(compact_utc(t)), t) << t;
    }
  }
}

}  // namespace
}  // namespace kyv_core::cron

#include "kyv_core/cron.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kyv_core::cron {
namespace {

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
  for (std::int64_t d = -800000; d <= 800000; d += 997) {
    const Civil c = civil_from_days(d);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), d);
  }
}

}  // namespace
}  // namespace kyv_core::cron

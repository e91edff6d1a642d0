/*
 * Pins the exact text the dashboard's formatters return and the glyph and style a theme gives each
 * status word. Most tests walk a table of inputs and wanted results, picked around the points
 * where a unit, a rounding or a width changes. The offset test instead puts a fake `date` on PATH
 * and counts its runs, and the theme test varies NO_COLOR before checking the palettes.
 */
#include "kyv_tui/tui/fmt.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kyv_tui/tui/theme.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace {

namespace f = kyv_tui::tui::fmt;
using kyv_tui::tui::theme::Theme;
using kyv_tui::tui::widgets::Color;
using kyv_tui::tui::widgets::kFaint;

// A since of 0 means no time and gives "-", while one in the future gives "0s". Units round down:
// 1000 to 4599 is 3599 seconds, still "59m", and one more makes "1h".
TEST(Format, Age) {
  struct Case {
    std::uint64_t since, now;
    const char* want;
  } cases[] = {{0, 50, "-"},          {100, 50, "0s"},         {1000, 1059, "59s"}, {1000, 1060, "1m"},
               {1000, 4599, "59m"},   {1000, 4600, "1h"},      {1000, 87399, "23h"}, {1000, 87400, "1d"},
               {1000, 173800, "2d"}};
  for (const auto& c : cases) EXPECT_EQ(f::age(c.since, c.now), c.want) << c.since << " " << c.now;
}

// Halves go to the even number: 1536 is 1.5K and gives "2K", 2560 is 2.5K and gives "2K" too. The
// unit is picked before rounding, hence "1024K" one byte short of 1M.
TEST(Format, Bytes) {
  struct Case {
    std::uint64_t n;
    const char* want;
  } cases[] = {{0, "0K"},           {1023, "1K"},          {1536, "2K"},          {2560, "2K"},
               {1048575, "1024K"},  {1048576, "1M"},       {5767168, "6M"},       {1073741824, "1.0G"},
               {1610612736, "1.5G"}, {10737418239, "10.0G"}, {10737418240, "10G"}};
  for (const auto& c : cases) EXPECT_EQ(f::bytes(c.n), c.want) << c.n;
}

TEST(Format, BarSparkTrunc) {
  // The width counts both end caps, so 10 leaves 8 cells: 0.3 fills 2.4 of them, two whole and a
  // three-eighths block.
  struct Bar {
    unsigned w;
    double f;
    const char* want;
  } bars[] = {{10, 0.5, "▕████░░░░▏"}, {10, 0.3, "▕██▍░░░░░▏"}, {12, 0.75, "▕███████▌░░▏"},
              {10, 1.0, "▕████████▏"}, {10, 2.0, "▕████████▏"}, {10, -1.0, "▕░░░░░░░░▏"},
              {2, 0.5, "▕▏"},          {1, 0.5, "▕▏"},          {0, 0.5, "▕▏"}};
  for (const auto& b : bars) EXPECT_EQ(f::bar(b.w, b.f), b.want) << b.w << " " << b.f;

  // Values are scaled to the largest and padded on the left, so the newest stays at the right
  // edge.
  EXPECT_EQ(f::spark({1, 2, 3}, 5, std::nullopt), "  ▃▆█");
  EXPECT_EQ(f::spark({}, 4, std::nullopt), "    ");
  EXPECT_EQ(f::spark({0, 0}, 3, std::nullopt), " ▁▁");
  EXPECT_EQ(f::spark({10, 50, 100}, 3, 100.0f), "▂▅█");
  // With more values than columns, the oldest are dropped but 3 is still measured against 4.
  EXPECT_EQ(f::spark({1, 2, 3, 4}, 2, std::nullopt), "▆█");
  EXPECT_EQ(f::spark({1}, 0, std::nullopt), "");

  EXPECT_EQ(f::trunc("hello", 5), "hello");
  EXPECT_EQ(f::trunc("hello", 4), "hel…");
  EXPECT_EQ(f::trunc("hello", 1), "…");
  EXPECT_EQ(f::trunc("hello", 0), "");
  EXPECT_EQ(f::trunc("héllo", 4), "hél…");
}

TEST(Format, OffsetParse) {
  struct Case {
    const char* out;
    std::int64_t want;
  } cases[] = {{"+0530\n", 19800}, {"-0800", -28800}, {"+0000", 0}, {"--0100", -3600}, {"abc", 0}, {"", 0},
               {"+99999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(f::parse_offset(c.out), c.want) << c.out;
}

// The offset comes from one run of `date` on PATH; a second call reuses it.
// In a child process, since the cell lives as long as the process.
TEST(Format, LocalOffsetRunsDateOnce) {
  kyv_test::TempDir dir;
  auto script = dir.path() / "date";
  auto count = dir.path() / "runs";
  {
    // The stream must close before the script runs, which the enclosing block sees to.
    std::ofstream s(script);
    s << "#!/bin/sh\necho run >> " << count.string() << "\n[ \"$1\" = \"+%z\" ] && echo +0530\n";
  }
  ::chmod(script.c_str(), 0755);
  // PATH changes in the child alone. It holds just the temp directory, which is enough because the
  // script uses only shell builtins.
  EXPECT_EXIT(
      {
        ::setenv("PATH", dir.path().c_str(), 1);
        bool ok = f::local_offset() == 19800 && f::local_offset() == 19800;
        std::ifstream in(count);
        std::string all((std::istreambuf_iterator<char>(in)), {});
        std::_Exit(ok && all == "run\n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Theme, DetectAndStatusWords) {
  {
    kyv_test::ScopedEnv env;
    env.set("NO_COLOR", "1");
    EXPECT_FALSE(Theme::detect().color);
    EXPECT_EQ(Theme::detect().accent, Color::Reset);
    // An empty NO_COLOR counts as not set.
    env.set("NO_COLOR", "");
    EXPECT_TRUE(Theme::detect().color);
    env.unset("NO_COLOR");
    EXPECT_EQ(Theme::detect().dim, Color::DarkGray);
  }
  Theme c = Theme::colors(), m = Theme::mono();
  // Case does not matter, and an unknown word looks the same as an empty one.
  struct Case {
    const char* word;
    const char* glyph;
    Color fg;
  } cases[] = {{"Running", "●", Color::Green}, {"converged", "●", Color::Green}, {"updating", "◐", Color::Yellow},
               {"waiting", "◌", Color::Yellow}, {"paused", "◫", Color::Yellow}, {"FAILED", "✖", Color::Red},
               {"frozen", "❄", Color::Magenta}, {"", "·", Color::DarkGray},     {"degraded", "·", Color::DarkGray}};
  for (const auto& k : cases) {
    auto [g, s] = c.status(k.word);
    EXPECT_STREQ(g, k.glyph) << k.word;
    EXPECT_EQ(s.fg, k.fg) << k.word;
    EXPECT_EQ(s.mods, 0) << k.word;
  }
  // Stopped stands apart from the table because it is faint, a modifier the mono theme drops.
  auto [g, s] = c.status("STOPPED");
  EXPECT_STREQ(g, "○");
  EXPECT_EQ(s.fg, Color::Reset);
  EXPECT_EQ(s.mods, kFaint);
  EXPECT_EQ(m.status("STOPPED").second.mods, 0);
}

}  // namespace

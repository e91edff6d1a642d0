// The pure rules under the sandbox tools: lifetimes, idle timeouts, the
// extension cap, the short duration form, kinds, and the log window.
#include <chrono>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kyv_daemon/kube.h"
#include "kyv_daemon/workspace.h"
#include "support/errors.h"
#include "support/paths.h"

namespace {

namespace ws = kyv_daemon::workspace;
namespace look = kyv_daemon::daemon::kube::look;
using kyv_core::flex::Duration;

TEST(SandboxRules, LifetimesAndIdleTimeouts) {
  struct Case {
    std::string text;
    bool idle;                 // idle() rather than lifetime()
    std::optional<std::uint64_t> secs;  // none: refused, or none given (idle)
    std::string error;         // empty: accepted
  };
  const std::vector<Case> cases = {
      {"1s", false, 1, ""},
      {"30d", false, 2'592'000, ""},
      {" 24h ", false, 86'400, ""},
      {"31d", false, {}, "expiry \"31d\": between a second and 30 days"},
      {"0", false, {}, "expiry \"0\": between a second and 30 days"},
      {"500ms", false, {}, "expiry \"500ms\": between a second and 30 days"},
      {" 2592001s", false, {}, "expiry \" 2592001s\": between a second and 30 days"},
      {"soon", false, {}, "expiry \"soon\": invalid duration \"soon\" (use e.g. 90s, 5m, 1h)"},
      {"60s", true, 60, ""},
      {"30d", true, 2'592'000, ""},
      {"none", true, {}, ""},
      {" off ", true, {}, ""},
      {"never", true, {}, ""},
      {"59s", true, {}, "idle timeout \"59s\": between a minute and 30 days, or none"},
      {" 31d ", true, {}, "idle timeout \"31d\": between a minute and 30 days, or none"},
      {"None", true, {}, "idle timeout \"None\": invalid duration \"None\" (use e.g. 90s, 5m, 1h)"},
  };
  for (const auto& c : cases) {
    if (!c.error.empty()) {
      EXPECT_EQ(kyv_test::message_of([&] { c.idle ? (void)ws::idle(c.text) : (void)ws::lifetime(c.text); }), c.error)
          << c.text;
      continue;
    }
    if (c.idle) {
      auto got = ws::idle(c.text);
      EXPECT_EQ(got ? std::optional<std::uint64_t>(got->secs) : std::nullopt, c.secs) << c.text;
    } else {
      EXPECT_EQ(ws::lifetime(c.text).secs, c.secs) << c.text;
    }
  }
}

TEST(SandboxRules, DeadlinesAndExtensions) {
  ws::Settings defaults;
  auto dl = ws::sandbox_deadlines(defaults, std::nullopt, std::nullopt, 1000);
  EXPECT_EQ(dl.expires_at, 87'400u);
  EXPECT_EQ(dl.idle_timeout, 7200u);
  ws::Settings quiet;
  quiet.sandbox_idle = "none";
  EXPECT_EQ(ws::sandbox_deadlines(quiet, "1h", std::nullopt, 0).idle_timeout, std::nullopt);

  const std::uint64_t day = 86'400;
  EXPECT_EQ(ws::extended(std::nullopt, Duration{day, 0}, 0), day);
  // An expired sandbox is extended from now, a live one from its expiry.
  EXPECT_EQ(ws::extended(100, Duration{day, 0}, 1000), 1000 + day);
  EXPECT_EQ(ws::extended(5000, Duration{day, 0}, 1000), 5000 + day);
  EXPECT_EQ(kyv_test::message_of([&] { ws::extended(29 * day, Duration{2 * day, 0}, 0); }),
            "a sandbox lives at most 30 days from now; the most it can be extended by is 1d");
  EXPECT_EQ(kyv_test::message_of([&] { ws::extended(31 * day, Duration{1, 0}, 0); }),
            "a sandbox lives at most 30 days from now; the most it can be extended by is 0s");
  EXPECT_EQ(kyv_test::message_of([&] { ws::extended(5, Duration{}, 0); }), "extend by a positive duration");
  EXPECT_EQ(kyv_test::message_of(
                [&] { ws::extended(std::numeric_limits<std::uint64_t>::max() - 1, Duration{day, 0}, 0); }),
            "a sandbox lives at most 30 days from now; the most it can be extended by is 0s");
}

TEST(SandboxRules, HumanDurationsAndKinds) {
  const std::vector<std::pair<std::uint64_t, std::string>> human = {
      {0, "0s"},       {59, "59s"},      {90, "1m 30s"},       {3600, "1h"},      {3661, "1h 1m"},
      {86'400, "1d"},  {86'405, "1d 5s"}, {90'061, "1d 1h"}, {2'592'000, "30d"},
  };
  for (const auto& [secs, text] : human) EXPECT_EQ(ws::human(secs), text) << secs;

  using Labels = std::map<std::string, std::string>;
  EXPECT_EQ(ws::kind_of({}), "sandbox");
  EXPECT_EQ(ws::kind_of(Labels{{"kyv.workspace", ""}, {"kyv.stack", "s"}}), "workspace");
  EXPECT_EQ(ws::kind_of(Labels{{"kyv.stack", "s"}, {"kyv.build", "b"}}), "replica");
  EXPECT_EQ(ws::kind_of(Labels{{"kyv.build", ""}}), "build");
  EXPECT_EQ(ws::kind_of(Labels{{"kyv.owner", "x"}}), "sandbox");

  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> secs = {
      {"+5", 5}, {"17", 17}, {"-5", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt}, {"12a", std::nullopt},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()}, {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, v] : secs) EXPECT_EQ(ws::read_secs(text), v) << text;
}

TEST(SandboxRules, SettingsFileAndItsFaults) {
  kyv_test::TempDir dir;
  ws::Store store(dir.path());
  const auto acme = kyv_core::org::OrgId::parse("acme");
  EXPECT_EQ(store.settings(acme).sandbox_expiry, "24h");
  EXPECT_EQ(store.settings(kyv_core::org::OrgId::default_org()).sandbox_idle, "2h");
  std::filesystem::create_directories(dir.path() / "orgs/acme/workspaces");
  std::ofstream(dir.path() / "orgs/acme/workspaces/settings.json") << R"({"sandbox_expiry": "4h", "x": 1})";
  EXPECT_EQ(store.settings(acme).sandbox_expiry, "4h");
  EXPECT_EQ(store.settings(acme).sandbox_idle, "2h");
  std::ofstream(dir.path() / "orgs/acme/workspaces/settings.json") << R"({"sandbox_expiry": 4})";
  EXPECT_EQ(kyv_test::message_of([&] { store.settings(acme); }).rfind("workspace settings of acme: ", 0), 0u);
}

TEST(SandboxRules, SinceCutoffs) {
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const auto before = now_ms();
  const auto ten = look::since_cutoff("10m");
  EXPECT_GE(ten, before - 600'000);
  EXPECT_LE(ten, now_ms() - 600'000);
  EXPECT_EQ(look::since_cutoff("2026-10-05T14:00:00Z"), 1'791'208'800'000);
  // Far in the past, never wrapped round into the future.
  EXPECT_LT(look::since_cutoff("99999999999d"), -8'000'000'000'000'000'000);
  EXPECT_EQ(look::since_cutoff("9999999999999999s"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(kyv_test::message_of([] { look::since_cutoff("yesterday \"noon\""); }),
            "since \"yesterday \\\"noon\\\"\": want a duration like 10m or an RFC 3339 time like 2026-10-05T14:00:00Z");
}

TEST(SandboxRules, LogWindows) {
  const std::string journal =
      "2026-10-05T13:59:00+0000 old\n"
      "  continued old\n"
      "2026-10-05T14:00:00+0000 at the cutoff\n"
      "  continued new\n"
      "2026-10-05T14:01:00+0000 newer\n";
  const std::int64_t cutoff = look::since_cutoff("2026-10-05T14:00:00Z");
  struct Case {
    std::string text;
    std::optional<std::int64_t> since;
    std::uint64_t tail;
    std::string want;
    bool applied;
  };
  const std::vector<Case> cases = {
      {journal, cutoff, 5000, "2026-10-05T14:00:00+0000 at the cutoff\n  continued new\n2026-10-05T14:01:00+0000 newer",
       true},
      {journal, cutoff, 1, "2026-10-05T14:01:00+0000 newer", true},
      {journal, std::nullopt, 5000, journal, true},
      {journal, std::nullopt, 2, "  continued new\n2026-10-05T14:01:00+0000 newer", true},
      {"lead\n2026-10-05T13:00:00+0000 old\n", cutoff, 10, "lead", true},
      // A console has no stamps: kept whole, and the window says so.
      {"one\r\ntwo\nthree\n", cutoff, 2, "two\nthree", false},
      {"", cutoff, 10, "", true},
      {"a\nb\n", std::nullopt, 0, "", true},
      // Twenty bytes to the second with a Z is no stamp; milliseconds make it one.
      {"2026-10-05T13:00:00Z x\n", cutoff, 10, "2026-10-05T13:00:00Z x", false},
      {"2026-10-05T13:00:00.000Z x\n2026-10-05T14:00:00.000Z y\n", cutoff, 10, "2026-10-05T14:00:00.000Z y", true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::map<std::string, std::string> logs{{"box", cases[i].text}};
    EXPECT_EQ(look::window_logs(logs, cases[i].since, cases[i].tail), cases[i].applied) << i;
    EXPECT_EQ(logs["box"], cases[i].want) << i;
  }
}

}  // namespace

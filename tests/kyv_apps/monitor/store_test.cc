/*
 * Drives a store::Db on a fresh SQLite file and checks what it leaves behind, partly through the
 * Db's own readers and partly by querying the file with the sqlite3 tool. Raw checks go in with
 * insert, rollup turns finished hours into hourly rows and applies retention, and counts and
 * buckets then read the result. Times are milliseconds handed in by the tests, so the order of
 * insert and rollup calls and the time given to rollup decide what is seen. The last test starts
 * from tables that lack a pending column and opens them twice.
 */
#include "kyv_apps/monitor/store.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/monitor/state.h"
#include "support/paths.h"

namespace {

namespace store = kyv_apps::monitor::store;
using store::Check;
using store::kHour;

constexpr std::uint64_t kDay = 24 * kHour;

Check ok_at(std::uint64_t at, std::uint64_t latency) { return Check{at, true, latency, 200, std::nullopt, false}; }
// A failure carries no latency, so it adds nothing to the percentiles; a pending one is counted
// apart from checks.
Check fail_at(std::uint64_t at, bool pending = false) {
  return Check{at, false, std::nullopt, std::nullopt, std::string("boom"), pending};
}

// Runs as a separate process while the Db may still be open, so it sees only committed rows. The
// SQL sits inside double quotes on a shell command line, so a double quote in it has to arrive
// escaped. The output keeps its trailing newline, which the expected strings include.
std::string sqlite3(const std::filesystem::path& db, const std::string& sql) {
  auto r = kyv_test::run_command("sqlite3 '" + db.string() + "' \"" + sql + "\"");
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

TEST(MonitorStore, Percentiles) {
  auto seq = [](std::uint64_t n) {
    std::vector<std::uint64_t> v;
    for (std::uint64_t i = 1; i <= n; ++i) v.push_back(i);
    return v;
  };
  struct Case {
    std::uint64_t n, p50, p95;
  };
  // The results fit the nearest-rank rule, rank = q * n rounded up: for n = 2 the p95 rank is 1.9,
  // so 2, and for n = 20 it is 19. No interpolation takes place, so a result is a value from the
  // input.
  for (auto c : {Case{1, 1, 1}, Case{2, 1, 2}, Case{20, 10, 19}, Case{100, 50, 95}}) {
    EXPECT_EQ(store::percentile(seq(c.n), 0.5), c.p50) << c.n;
    EXPECT_EQ(store::percentile(seq(c.n), 0.95), c.p95) << c.n;
  }
  EXPECT_EQ(store::percentile({}, 0.5), std::nullopt);
}

TEST(MonitorStore, RollupCountsAndRetention) {
  kyv_test::TempDir dir;
  auto path = dir.path() / "orgs/default/monitors/monitors.db";
  auto db = store::Db::open(path);
  // A whole number of days, so base + h * kHour falls exactly on an hour's start.
  std::uint64_t base = 100 * kDay;
  // Ten days of one check an hour; nothing rolled yet.
  for (std::uint64_t h = 0; h < 240; ++h) db.insert("web", ok_at(base + h * kHour, 10 + h % 5));
  std::uint64_t now = base + 240 * kHour + 30 * 60000;
  db.rollup(now);
  // Only the last 7 days of finished hours are rolled.
  EXPECT_EQ(sqlite3(path, "SELECT COUNT(*) FROM hourly"), "168\n");
  // The mark is the end of the last rolled hour. That hour ended 30 minutes before now, and 168
  // hours back from it start at base + 72 h.
  EXPECT_EQ(db.rolled_until(), base + 240 * kHour);
  EXPECT_EQ(sqlite3(path, "SELECT MIN(ts) >= " + std::to_string(now - store::kRawKept) + " FROM checks"), "1\n");

  // The current hour, and an hour that ended under ten minutes ago, wait.
  db.insert("web", ok_at(base + 240 * kHour + 1000, 7));
  db.rollup(base + 241 * kHour + 5 * 60000);
  EXPECT_EQ(db.rolled_until(), base + 240 * kHour);
  // A check of that hour inserted late is still counted in it.
  db.insert("web", fail_at(base + 240 * kHour + kHour - 1));
  db.rollup(base + 241 * kHour + 11 * 60000);
  EXPECT_EQ(db.rolled_until(), base + 241 * kHour);
  EXPECT_EQ(sqlite3(path, "SELECT total, ok FROM hourly WHERE hour = " + std::to_string(base + 240 * kHour)),
            "2|1\n");

  // Counts across the split: the hour of `from` whole from hourly, then raw.
  db.insert("web", ok_at(base + 241 * kHour + 10, 5));
  db.insert("web", fail_at(base + 241 * kHour + 20, true));
  // The hour before the split gives 2 checks with 1 ok, although one of them lies before `from`.
  // The raw part adds one success; the pending failure is left out, hence 3 and 2.
  auto [checks, ok] = db.counts("web", base + 240 * kHour + 30 * 60000, base + 242 * kHour);
  EXPECT_EQ(checks, 3u);
  EXPECT_EQ(ok, 2u);

  // Retention keeps open incidents and drops closed ones past 90 days.
  auto open = db.open_incident("web", 1000, std::string("boom"));
  db.open_incident("old", 1000, std::nullopt);
  db.close_incident("old", 2000);
  // Closing a monitor without an open incident must neither throw nor create a row.
  db.close_incident("nothing-open", 3000);
  db.rollup(now + kHour);
  // The last argument serves as the present for an incident still open: 6000 - 1000 gives the
  // duration of 5000.
  auto incidents = db.incidents(std::nullopt, 10, 6000);
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0].id, open);
  EXPECT_EQ(incidents[0].duration_ms, 5000u);
  EXPECT_FALSE(incidents[0].to_json().contains("ended"));
}

TEST(MonitorStore, BucketsAndLatency) {
  kyv_test::TempDir dir;
  auto db = store::Db::open(dir.path() / "m.db");
  std::uint64_t day = 200 * kDay;
  // Hour i of the day: four successes with latencies i+1 .. i+4.
  for (std::uint64_t h = 0; h < 24; ++h) {
    for (std::uint64_t k = 0; k < 4; ++k) db.insert("web", ok_at(day + h * kHour + k * 60000, h + k + 1));
  }
  db.insert("web", fail_at(day + 5));
  db.insert("web", fail_at(day + 6, true));
  // An hour past the day's end is beyond the ten-minute wait, so all 24 hours are rolled.
  db.rollup(day + kDay + kHour);
  auto daily = db.buckets("web", day, day + kDay, kDay);
  ASSERT_EQ(daily.size(), 1u);
  // 24 * 4 successes and one failure make 97; the pending failure appears only in its own count.
  EXPECT_EQ(daily[0].checks, 97u);
  EXPECT_EQ(daily[0].ok, 96u);
  EXPECT_EQ(daily[0].pending, 1u);
  // The hours' p95 are h+4 for h = 0..23: their median is the 12th, 15.
  EXPECT_EQ(daily[0].p95, 15u);
  // A step of 1000 is raised to a minute and the start is moved down to a whole minute, so the
  // buckets begin at 0, 1 and 2 minutes. The end is exclusive.
  auto minute = db.buckets("web", day + 30000, day + 3 * 60000, 1000);
  ASSERT_EQ(minute.size(), 3u);
  EXPECT_EQ(minute[0].at, day);
  EXPECT_EQ(minute[0].checks, 2u);
  EXPECT_EQ(minute[0].pending, 1u);
  EXPECT_TRUE(db.buckets("web", day + 60000, day + 60000, 60000).empty());
  auto none = db.buckets("other", day, day + 60000, 60000);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].to_json().dump(), R"({"at":17280000000,"checks":0,"ok":0,"p50":null,"p95":null,"pending":0,"uptime":null})");
  EXPECT_EQ(db.latency("other", 0), (std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>{}));
  // Only the last hour's latencies 24, 25, 26 and 27 count: rank 2 is 25 and rank 4 is 27.
  auto [p50, p95] = db.latency("web", day + 23 * kHour);
  EXPECT_EQ(p50, 25u);
  EXPECT_EQ(p95, 27u);
  EXPECT_EQ(fail_at(1).to_json().dump(), R"({"at":1,"error":"boom","ok":false})");
}

TEST(MonitorStore, MigrationOfAnOlderFile) {
  kyv_test::TempDir dir;
  auto path = dir.path() / "monitors.db";
  // The doubled escapes in the state row leave a backslash before each quote for the shell, which
  // then hands plain quotes to sqlite3.
  sqlite3(path,
          "CREATE TABLE checks (monitor TEXT NOT NULL, ts INTEGER NOT NULL, ok INTEGER NOT NULL, latency INTEGER, "
          "status INTEGER, error TEXT);"
          "CREATE TABLE hourly (monitor TEXT NOT NULL, hour INTEGER NOT NULL, total INTEGER NOT NULL, ok INTEGER NOT "
          "NULL, p50 INTEGER, p95 INTEGER, PRIMARY KEY (monitor, hour));"
          "CREATE TABLE incidents (id INTEGER PRIMARY KEY AUTOINCREMENT, monitor TEXT NOT NULL, started INTEGER NOT "
          "NULL, ended INTEGER, error TEXT);"
          "CREATE TABLE state (monitor TEXT PRIMARY KEY, json TEXT NOT NULL);"
          "INSERT INTO checks VALUES ('web', 1000, 0, NULL, NULL, 'x'), ('web', 2000, 1, 5, 200, NULL),"
          " ('web', 3000, 0, NULL, 503, NULL), ('never', 1500, 0, NULL, NULL, 'x');"
          "INSERT INTO hourly VALUES ('never', 0, 4, 0, NULL, NULL);"
          "INSERT INTO incidents (monitor, started) VALUES ('web', 1000), ('web', 3000), ('never', 1500);"
          "INSERT INTO state VALUES ('never', '{\\\"state\\\":{\\\"status\\\":\\\"down\\\",\\\"fails\\\":9,"
          "\\\"downs\\\":[1],\\\"flapping\\\":true,\\\"failing_since\\\":1500},\\\"last\\\":null}');");
  {
    // The inner scope closes this handle before the file is opened a second time.
    auto db = store::Db::open(path);
    auto recent = db.recent("web", 10);
    ASSERT_EQ(recent.size(), 3u);
    // Newest first: the failure at 3000 follows the success at 2000 and stays a real one, while
    // the failure at 1000 came before any success and turns pending. Incidents are sorted out by
    // the same rule below.
    EXPECT_FALSE(recent[0].pending);
    EXPECT_TRUE(recent[2].pending);
    EXPECT_EQ(sqlite3(path, "SELECT total, pending FROM hourly"), "0|4\n");
    EXPECT_EQ(sqlite3(path, "SELECT monitor, started FROM incidents"), "web|3000\n");
    auto doc = nlohmann::json::parse(*db.load_text("never"));
    EXPECT_EQ(doc["state"], nlohmann::json::parse(R"({"status":"pending","fails":0,"downs":[],"flapping":false})"));
    EXPECT_TRUE(doc["last"].is_null());
  }
  // Opened again, nothing changes.
  auto db = store::Db::open(path);
  EXPECT_EQ(sqlite3(path, "SELECT COUNT(*) FROM incidents"), "1\n");
  db.save_text("web", "not json");
  // Text that does not parse yields no state instead of an exception.
  EXPECT_FALSE(db.load_state<kyv_apps::monitor::state::State>("web"));
  db.save_state("web", kyv_apps::monitor::state::State{});
  EXPECT_EQ(db.load_state<kyv_apps::monitor::state::State>("web"), kyv_apps::monitor::state::State{});
  db.forget("web");
  EXPECT_TRUE(db.recent("web", 10).empty());
  EXPECT_FALSE(db.load_text("web"));
}

}  // namespace

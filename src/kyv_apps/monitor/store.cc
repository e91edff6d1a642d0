/*
 * Keeps monitor history in SQLite: raw checks, hourly summaries made from them, incidents, and one
 * JSON state text per monitor. Checks enter through insert, and rollup later condenses finished
 * hours and deletes what is past its retention. Rolled hours stay in the raw table for a while, so
 * counts and buckets read summaries up to the boundary from rolled_until and raw rows after it,
 * which keeps a check from counting twice. Pending checks, those before a monitor's first success,
 * are counted apart and stay out of uptime. Nothing here locks; OrgDb in the service pairs the
 * database with a mutex for that.
 */
#include "kyv_apps/monitor/store.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "kyv_core/error.h"

namespace kyv_apps::monitor::store {

namespace sql = kyv_core::sqlite;
namespace fs = std::filesystem;
using kyv_core::error::Error;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// SQLite integers are signed 64-bit, so larger values are capped at the maximum; a plain cast
// would make them negative and break range comparisons.
std::int64_t i64(std::uint64_t v) { return v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(v); }
// A negative stored value reads as 0 rather than as a huge unsigned number.
std::uint64_t u64(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }
// Rounds down to a multiple of w, which must not be 0: 125000 with w 60000 gives 120000.
std::uint64_t floor_to(std::uint64_t v, std::uint64_t w) { return v / w * w; }

// Database faults as the service reports them.
template <class F>
auto guarded(const sql::Db& db, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Error& e) {
    // An error passes through unchanged only when it is not Invalid and the database holds no
    // message; otherwise it becomes an Invalid error, with the database's own message preferred
    // over the exception's.
    if (e.kind() != kyv_core::error::Kind::Invalid && db.last_message().empty()) throw;
    std::string why = db.last_message().empty() ? e.message() : db.last_message();
    throw Error::invalid(fmt::format("monitor history: {}", why));
  }
}

// Runs at each open, hence IF NOT EXISTS throughout. The pending columns of checks and hourly are
// not created here but added by migrate, so a new database takes that path too.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS checks (monitor TEXT NOT NULL, ts INTEGER NOT NULL, ok INTEGER NOT NULL,
  latency INTEGER, status INTEGER, error TEXT);
CREATE INDEX IF NOT EXISTS checks_monitor_ts ON checks (monitor, ts);
CREATE INDEX IF NOT EXISTS checks_ts ON checks (ts);
CREATE TABLE IF NOT EXISTS hourly (monitor TEXT NOT NULL, hour INTEGER NOT NULL, total INTEGER NOT NULL,
  ok INTEGER NOT NULL, p50 INTEGER, p95 INTEGER, PRIMARY KEY (monitor, hour));
CREATE TABLE IF NOT EXISTS incidents (id INTEGER PRIMARY KEY AUTOINCREMENT, monitor TEXT NOT NULL,
  started INTEGER NOT NULL, ended INTEGER, error TEXT);
CREATE INDEX IF NOT EXISTS incidents_monitor ON incidents (monitor, started);
CREATE TABLE IF NOT EXISTS state (monitor TEXT PRIMARY KEY, json TEXT NOT NULL);
)";

// The conflict clause relies on monitor being the primary key of state; a second save replaces the
// text instead of failing.
constexpr const char* kUpsertState =
    "INSERT INTO state (monitor, json) VALUES (?1, ?2) ON CONFLICT (monitor) DO UPDATE SET json = ?2";

std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> p50_p95(std::vector<std::uint64_t> v) {
  std::sort(v.begin(), v.end());
  return {percentile(v, 0.5), percentile(v, 0.95)};
}

}  // namespace

// Nearest rank, so the result is a value that occurs in the list, which must already be sorted.
// With 10 values, q 0.5 gives rank 5, index 4, and q 0.95 gives rank 10, index 9. An empty list
// has no percentile.
std::optional<std::uint64_t> percentile(const std::vector<std::uint64_t>& sorted, double q) {
  if (sorted.empty()) return std::nullopt;
  auto r = static_cast<std::size_t>(std::ceil(static_cast<double>(sorted.size()) * q));
  std::size_t pos = r == 0 ? 0 : std::min(r, sorted.size()) - 1;
  return sorted[pos];
}

// Absent values leave their key out, and pending appears only when true, so readers must not
// expect these keys.
nlohmann::json Check::to_json() const {
  nlohmann::json j = {{"at", at}, {"ok", ok}};
  if (latency_ms) j["latency_ms"] = *latency_ms;
  if (status) j["status"] = *status;
  if (error) j["error"] = *error;
  if (pending) j["pending"] = true;
  return j;
}

// Unlike a check, a bucket keeps its keys and writes null for a missing uptime or percentile, so
// the points of a series share one shape.
nlohmann::json Bucket::to_json() const {
  auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return {{"at", at}, {"checks", checks}, {"ok", ok}, {"pending", pending},
          {"uptime", opt(uptime)}, {"p50", opt(p50)}, {"p95", opt(p95)}};
}

nlohmann::json Incident::to_json() const {
  nlohmann::json j = {{"id", id}, {"monitor", monitor}, {"started", started}, {"duration_ms", duration_ms}};
  if (ended) j["ended"] = *ended;
  if (error) j["error"] = *error;
  return j;
}

Db Db::open(const fs::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      throw Error::io(kyv_core::error::IoError{kyv_core::error::IoKind::Other,
                                               fmt::format("create {}: {}", path.parent_path().string(), ec.message()),
                                               ec.value()});
    }
  }
  // The message lookup in guarded needs an opened database, so a failure of the open itself is
  // rewrapped separately below.
  auto db = std::make_unique<sql::Db>();
  try {
    *db = sql::Db::open(path, "monitor history");
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("monitor history: {}", e.message()));
  }
  Db out(std::move(db));
  guarded(*out.db_, [&] {
    out.db_->exec(kSchema, "schema");
    out.migrate();
  });
  return out;
}

// Healing runs only in an open that had to add a column, since older rows then carry pending 0
// whatever they were. SQLite accepts a new NOT NULL column only with a non-null default, hence
// DEFAULT 0.
void Db::migrate() {
  bool had_both = true;
  for (const char* table : {"checks", "hourly"}) {
    sql::Stmt s(*db_, fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = 'pending'", table));
    s.step();
    if (s.column_int64(0) < 1) {
      had_both = false;
      db_->exec(fmt::format("ALTER TABLE {} ADD COLUMN pending INTEGER NOT NULL DEFAULT 0", table), "migrate");
    }
  }
  if (!had_both) heal_pending();
}

// Rewrites old history as if pending had been recorded from the start: failures before a monitor's
// first success become pending and incidents begun before it go. If the first success is a raw
// check at 5000 and nothing is rolled, failures at 1000 and 3000 are marked and one at 6000 stays.
void Db::heal_pending() {
  std::vector<std::string> monitors;
  {
    sql::Stmt s(*db_, "SELECT monitor FROM state UNION SELECT monitor FROM checks");
    while (s.step()) monitors.push_back(s.column_text(0));
  }
  for (const auto& m : monitors) {
    // Without a success the cutoff stays at the maximum, so the updates below reach the monitor's
    // whole failed history.
    std::int64_t cutoff = kMax;
    {
      sql::Stmt s(*db_,
                  "SELECT MIN(t) FROM (SELECT MIN(ts) AS t FROM checks WHERE monitor = ?1 AND ok = 1 UNION ALL "
                  "SELECT MIN(hour) FROM hourly WHERE monitor = ?1 AND ok > 0)");
      s.text(1, m);
      if (s.step() && !s.is_null(0)) cutoff = s.column_int64(0);
    }
    // In SQL the right-hand sides see the row as it was, so pending receives the old total
    // although total is set to 0 in the same statement.
    for (const char* q : {"UPDATE checks SET pending = 1 WHERE monitor = ?1 AND ok = 0 AND ts < ?2",
                          "UPDATE hourly SET pending = total, total = 0 WHERE monitor = ?1 AND ok = 0 AND hour < ?2",
                          "DELETE FROM incidents WHERE monitor = ?1 AND started < ?2"}) {
      sql::Stmt s(*db_, q);
      s.text(1, m).int64(2, cutoff);
      s.run();
    }
    // Past this point the monitor has no recorded success, so a stored status of down has to
    // become pending as well. State text that does not parse or lacks the expected shape is left
    // as it is.
    if (cutoff != kMax) continue;
    std::optional<std::string> text;
    {
      sql::Stmt s(*db_, "SELECT json FROM state WHERE monitor = ?1");
      s.text(1, m);
      if (s.step()) text = s.column_text(0);
    }
    if (!text) continue;
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("state") || !doc["state"].is_object()) continue;
    auto& st = doc["state"];
    if (!st.contains("status") || st["status"] != "down") continue;
    // Only the status, the runs and the flapping data are reset. What users were last told stays,
    // so after an announced outage the first success still reports a recovery.
    st["status"] = "pending";
    st["fails"] = 0;
    st["downs"] = nlohmann::json::array();
    st["flapping"] = false;
    st.erase("failing_since");
    sql::Stmt s(*db_, kUpsertState);
    s.text(1, m).text(2, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    s.run();
  }
}

// A missing latency or status is bound as NULL, not 0, so the percentile queries can leave such
// rows out.
void Db::insert(const std::string& monitor, const Check& c) {
  guarded(*db_, [&] {
    sql::Stmt s(*db_,
                "INSERT INTO checks (monitor, ts, ok, latency, status, error, pending) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    s.text(1, monitor).int64(2, i64(c.at)).int64(3, c.ok ? 1 : 0);
    if (c.latency_ms) {
      s.int64(4, i64(*c.latency_ms));
    } else {
      s.null(4);
    }
    if (c.status) {
      s.int64(5, *c.status);
    } else {
      s.null(5);
    }
    s.opt_text(6, c.error).int64(7, c.pending ? 1 : 0);
    s.run();
  });
}

// Returns the newest checks first. The capped limit matters because SQLite treats a negative LIMIT
// as no limit.
std::vector<Check> Db::recent(const std::string& monitor, std::uint64_t limit) {
  return guarded(*db_, [&] {
    sql::Stmt s(*db_,
                "SELECT ts, ok, latency, status, error, pending FROM checks WHERE monitor = ?1 ORDER BY ts DESC LIMIT ?2");
    s.text(1, monitor).int64(2, i64(limit));
    std::vector<Check> out;
    while (s.step()) {
      Check c;
      c.at = u64(s.column_int64(0));
      c.ok = s.column_int64(1) != 0;
      if (!s.is_null(2)) c.latency_ms = u64(s.column_int64(2));
      if (!s.is_null(3)) {
        auto v = s.column_int64(3);
        // Checked before the narrowing cast, which would otherwise turn 65736 into a plausible
        // 200.
        if (v < 0 || v > 65535) throw Error::invalid(fmt::format("monitor history: a check's status {}", v));
        c.status = static_cast<std::uint16_t>(v);
      }
      c.error = s.column_opt_text(4);
      c.pending = s.column_int64(5) != 0;
      out.push_back(std::move(c));
    }
    return out;
  });
}

// The boundary is the end of the newest summarised hour and is shared by the org's monitors,
// because rollup handles them together. MAX over an empty table still yields a row, holding NULL,
// hence both tests.
std::optional<std::uint64_t> Db::rolled_until() {
  return guarded(*db_, [&]() -> std::optional<std::uint64_t> {
    sql::Stmt s(*db_, "SELECT MAX(hour) FROM hourly");
    if (!s.step() || s.is_null(0)) return std::nullopt;
    return u64(s.column_int64(0)) + kHour;
  });
}

std::pair<std::uint64_t, std::uint64_t> Db::counts(const std::string& monitor, std::uint64_t from, std::uint64_t to) {
  // The split is kept within the asked range, and the inner max keeps clamp's bounds in order when
  // to is before from. For hours 10 to 13 with summaries until 12, hours 10 and 11 come from
  // hourly and hour 12 from checks.
  auto split = std::clamp(rolled_until().value_or(0), from, std::max(from, to));
  return guarded(*db_, [&] {
    sql::Stmt h(*db_,
                "SELECT COALESCE(SUM(total), 0), COALESCE(SUM(ok), 0) FROM hourly WHERE monitor = ?1 AND hour >= ?2 "
                "AND hour < ?3");
    // Summaries cannot be divided, so a from inside a rolled hour counts that whole hour,
    // including checks made before from.
    h.text(1, monitor).int64(2, i64(floor_to(from, kHour))).int64(3, i64(split));
    h.step();
    std::uint64_t total = u64(h.column_int64(0)), ok = u64(h.column_int64(1));
    sql::Stmt r(*db_,
                "SELECT COUNT(*), COALESCE(SUM(ok), 0) FROM checks WHERE monitor = ?1 AND ts >= ?2 AND ts < ?3 AND "
                "pending = 0");
    r.text(1, monitor).int64(2, i64(split)).int64(3, i64(to));
    r.step();
    return std::pair{total + u64(r.column_int64(0)), ok + u64(r.column_int64(1))};
  });
}

// Starts at the first hour not yet summarised, or at the hour of the oldest check when there is no
// summary. Without checks, first equals limit and only the deletions run.
void Db::rollup(std::uint64_t now) {
  auto until = rolled_until();
  guarded(*db_, [&] {
    // Only hours that ended a while ago: a check inserted late still lands
    // in an hour that is not rolled yet.
    std::uint64_t limit = floor_to(now >= kRollDelay ? now - kRollDelay : 0, kHour);
    std::uint64_t first = 0;
    if (until) {
      first = *until;
    } else {
      sql::Stmt s(*db_, "SELECT MIN(ts) FROM checks");
      first = s.step() && !s.is_null(0) ? floor_to(u64(s.column_int64(0)), kHour) : limit;
    }
    // Summaries and the deletion of old raw rows are committed together, so readers do not find
    // one without the other.
    sql::Transaction tx(*db_, sql::Transaction::Mode::Deferred);
    std::uint64_t current = floor_to(now, kHour);
    // Hours older than the raw retention are skipped, and their checks are deleted below, so after
    // a long stop they get no summary. The loop steps on from this value, so kRawKept has to be a
    // whole number of hours.
    std::uint64_t oldest = current >= kRawKept ? current - kRawKept : 0;
    first = std::max(first, oldest);
    sql::Stmt read(*db_, "SELECT monitor, ok, latency, pending FROM checks WHERE ts >= ?1 AND ts < ?2 ORDER BY monitor");
    sql::Stmt write(*db_,
                    "INSERT OR REPLACE INTO hourly (monitor, hour, total, ok, p50, p95, pending) VALUES (?1, ?2, ?3, "
                    "?4, ?5, ?6, ?7)");
    struct Group {
      std::uint64_t total = 0, ok = 0, pending = 0;
      std::vector<std::uint64_t> latencies;
    };
    for (std::uint64_t h = first; h < limit; h += kHour) {
      std::map<std::string, Group> groups;
      // SQLite refuses new bindings on a statement that is still being stepped, so both reused
      // statements are reset before each round.
      read.reset();
      read.int64(1, i64(h)).int64(2, i64(h + kHour));
      while (read.step()) {
        auto& g = groups[read.column_text(0)];
        // Pending checks stay out of total: an hour of 60 checks with 2 pending and 1 failure is
        // stored as total 58, ok 57, pending 2. Latencies come from successful checks only.
        if (read.column_int64(3) != 0) {
          ++g.pending;
          continue;
        }
        ++g.total;
        if (read.column_int64(1) != 0) {
          ++g.ok;
          if (!read.is_null(2)) g.latencies.push_back(u64(read.column_int64(2)));
        }
      }
      for (auto& [name, g] : groups) {
        auto [p50, p95] = p50_p95(g.latencies);
        write.reset();
        write.text(1, name).int64(2, i64(h)).int64(3, i64(g.total)).int64(4, i64(g.ok));
        // Both percentiles come from the same list, so testing p50 also covers p95.
        if (p50) {
          write.int64(5, i64(*p50)).int64(6, i64(*p95));
        } else {
          write.null(5).null(6);
        }
        write.int64(7, i64(g.pending));
        write.run();
      }
    }
    auto cut = [now](std::uint64_t age) { return i64(now >= age ? now - age : 0); };
    sql::Stmt d1(*db_, "DELETE FROM checks WHERE ts < ?1");
    d1.int64(1, cut(kRawKept));
    d1.run();
    sql::Stmt d2(*db_, "DELETE FROM hourly WHERE hour < ?1");
    d2.int64(1, cut(kHourlyKept));
    d2.run();
    // An incident still open is kept whatever its age, so that close_incident can find it later.
    sql::Stmt d3(*db_, "DELETE FROM incidents WHERE ended IS NOT NULL AND ended < ?1");
    d3.int64(1, cut(kHourlyKept));
    d3.run();
    tx.commit();
  });
}

// Adds raw checks to the counts but overwrites the percentiles, so the caller passes buckets whose
// percentiles may be lost. Bucket positions count from start, while from may lie later: with start
// 600000 and width 60000, a check at 725000 falls in bucket 2. The width must not be 0, and errors
// are left to the caller's guarded block.
void Db::fill_raw(const std::string& monitor, std::uint64_t from, std::uint64_t to, std::uint64_t start,
                  std::uint64_t width, std::vector<Bucket>& buckets) {
  std::vector<std::vector<std::uint64_t>> lists(buckets.size());
  sql::Stmt s(*db_, "SELECT ts, ok, latency, pending FROM checks WHERE monitor = ?1 AND ts >= ?2 AND ts < ?3");
  s.text(1, monitor).int64(2, i64(from)).int64(3, i64(to));
  while (s.step()) {
    auto ts = u64(s.column_int64(0));
    std::size_t i = ts < start ? 0 : static_cast<std::size_t>((ts - start) / width);
    if (i >= buckets.size()) continue;
    if (s.column_int64(3) != 0) {
      ++buckets[i].pending;
      continue;
    }
    ++buckets[i].checks;
    if (s.column_int64(1) != 0) {
      ++buckets[i].ok;
      if (!s.is_null(2)) lists[i].push_back(u64(s.column_int64(2)));
    }
  }
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    auto [p50, p95] = p50_p95(lists[i]);
    buckets[i].p50 = p50;
    buckets[i].p95 = p95;
  }
}

std::vector<Bucket> Db::buckets(const std::string& monitor, std::uint64_t from, std::uint64_t to,
                                std::uint64_t width) {
  // A minimum of one minute rules out division by zero and limits the number of buckets.
  width = std::max<std::uint64_t>(width, 60000);
  std::uint64_t start = floor_to(from, width);
  std::vector<Bucket> out;
  if (to <= start) return out;
  // Rounds up so that a partial last bucket is included. From 130000 to 310000 at width 60000,
  // start is 120000 and n is 4; the first bucket therefore also covers time before from.
  std::size_t n = static_cast<std::size_t>((to - start + width - 1) / width);
  for (std::size_t i = 0; i < n; ++i) {
    Bucket b;
    b.at = start + i * width;
    out.push_back(b);
  }
  auto until = rolled_until();
  guarded(*db_, [&] {
    // An hourly row cannot be divided among narrower buckets, so these come from raw checks alone
    // and stay empty where those are already deleted.
    if (width < kHour) {
      fill_raw(monitor, start, to, start, width, out);
      return;
    }
    std::vector<std::vector<std::uint64_t>> h50(n), h95(n);
    sql::Stmt s(*db_,
                "SELECT hour, total, ok, p50, p95, pending FROM hourly WHERE monitor = ?1 AND hour >= ?2 AND hour < ?3");
    s.text(1, monitor).int64(2, i64(start)).int64(3, i64(to));
    while (s.step()) {
      // The query admits no hour before start, so the subtraction cannot wrap. An hour goes whole
      // into the bucket its beginning falls in.
      auto i = static_cast<std::size_t>((u64(s.column_int64(0)) - start) / width);
      if (i >= n) continue;
      out[i].checks += u64(s.column_int64(1));
      out[i].ok += u64(s.column_int64(2));
      out[i].pending += u64(s.column_int64(5));
      if (!s.is_null(3)) h50[i].push_back(u64(s.column_int64(3)));
      if (!s.is_null(4)) h95[i].push_back(u64(s.column_int64(4)));
    }
    // Raw checks are gathered in a separate copy because fill_raw would overwrite percentiles; the
    // copy keeps the bucket times and clears the counts.
    std::vector<Bucket> raw = out;
    for (auto& b : raw) b.checks = b.ok = b.pending = 0;
    std::uint64_t raw_start = until ? std::max(start, *until) : start;
    if (raw_start < to) fill_raw(monitor, raw_start, to, start, width, raw);
    for (std::size_t i = 0; i < n; ++i) {
      out[i].checks += raw[i].checks;
      out[i].ok += raw[i].ok;
      out[i].pending += raw[i].pending;
      std::sort(h50[i].begin(), h50[i].end());
      std::sort(h95[i].begin(), h95[i].end());
      // Hourly percentiles cannot be merged exactly, so the median of the hourly values stands for
      // the bucket: p95 values 100, 120 and 900 give 120. Raw percentiles serve only a bucket
      // without hourly ones.
      out[i].p50 = h50[i].empty() ? raw[i].p50 : percentile(h50[i], 0.5);
      out[i].p95 = h95[i].empty() ? raw[i].p95 : percentile(h95[i], 0.5);
    }
  });
  for (auto& b : out) {
    // With no counted checks uptime stays empty rather than 0, so a gap or a purely pending span
    // does not look like an outage; 19 of 20 gives 95.
    if (b.checks > 0) b.uptime = static_cast<double>(b.ok) * 100.0 / static_cast<double>(b.checks);
  }
  return out;
}

// Reads raw checks only, so a since older than their retention covers just what is left. Negative
// latencies are dropped here instead of counting as 0.
std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> Db::latency(const std::string& monitor,
                                                                                  std::uint64_t since) {
  return guarded(*db_, [&] {
    sql::Stmt s(*db_,
                "SELECT latency FROM checks WHERE monitor = ?1 AND ts >= ?2 AND ts < ?3 AND ok = 1 AND latency IS NOT "
                "NULL");
    s.text(1, monitor).int64(2, i64(since)).int64(3, kMax);
    std::vector<std::uint64_t> v;
    while (s.step()) {
      auto x = s.column_int64(0);
      if (x >= 0) v.push_back(static_cast<std::uint64_t>(x));
    }
    return p50_p95(std::move(v));
  });
}

// Without a monitor the NULL parameter lets the incidents of the whole org through. An open
// incident is measured up to now: started at 1000 and read at 61000, it has lasted 60000.
std::vector<Incident> Db::incidents(const std::optional<std::string>& monitor, std::uint64_t limit, std::uint64_t now) {
  return guarded(*db_, [&] {
    sql::Stmt s(*db_,
                "SELECT id, monitor, started, ended, error FROM incidents WHERE ?1 IS NULL OR monitor = ?1 ORDER BY "
                "started DESC LIMIT ?2");
    s.opt_text(1, monitor).int64(2, i64(limit));
    std::vector<Incident> out;
    while (s.step()) {
      Incident in;
      in.id = s.column_int64(0);
      in.monitor = s.column_text(1);
      in.started = u64(s.column_int64(2));
      if (!s.is_null(3)) in.ended = u64(s.column_int64(3));
      in.error = s.column_opt_text(4);
      auto end = in.ended.value_or(now);
      in.duration_ms = end > in.started ? end - in.started : 0;
      out.push_back(std::move(in));
    }
    return out;
  });
}

// Leaving ended NULL is what marks the incident as open. No check is made for one already open, so
// the caller decides when an outage begins.
std::int64_t Db::open_incident(const std::string& monitor, std::uint64_t started,
                               const std::optional<std::string>& error) {
  return guarded(*db_, [&] {
    sql::Stmt s(*db_, "INSERT INTO incidents (monitor, started, error) VALUES (?1, ?2, ?3)");
    s.text(1, monitor).int64(2, i64(started)).opt_text(3, error);
    s.run();
    return db_->last_insert_rowid();
  });
}

// Ends each open incident of the monitor at the same time; with none open, the update matches no
// row and changes nothing.
void Db::close_incident(const std::string& monitor, std::uint64_t ended) {
  guarded(*db_, [&] {
    sql::Stmt s(*db_, "UPDATE incidents SET ended = ?2 WHERE monitor = ?1 AND ended IS NULL");
    s.text(1, monitor).int64(2, i64(ended));
    s.run();
  });
}

// Clears the four tables that are keyed by monitor name, so a later monitor of the same name does
// not inherit history or state. Table names cannot be bound as parameters, so they are formatted
// in from this fixed list.
void Db::forget(const std::string& monitor) {
  guarded(*db_, [&] {
    for (const char* table : {"checks", "hourly", "incidents", "state"}) {
      sql::Stmt s(*db_, fmt::format("DELETE FROM {} WHERE monitor = ?1", table));
      s.text(1, monitor);
      s.run();
    }
  });
}

// No row gives an empty optional, which lets the caller tell a monitor without stored state from
// one with text. The JSON is not parsed here.
std::optional<std::string> Db::load_text(const std::string& monitor) {
  return guarded(*db_, [&]() -> std::optional<std::string> {
    sql::Stmt s(*db_, "SELECT json FROM state WHERE monitor = ?1");
    s.text(1, monitor);
    if (!s.step()) return std::nullopt;
    return s.column_text(0);
  });
}

// Replaces the whole text, so a caller changing one field must load, edit and save without another
// save in between.
void Db::save_text(const std::string& monitor, const std::string& json) {
  guarded(*db_, [&] {
    sql::Stmt s(*db_, kUpsertState);
    s.text(1, monitor).text(2, json);
    s.run();
  });
}

}  // namespace kyv_apps::monitor::store

// The host-side readers of audit.db as the real binary: `kyv audit export`
// of every row beside `sqlite3 -json` of the same rows (lines per second
// and the child's peak RSS), and `kyv history OBJECT` for one object's
// 10,000 rows among the rest.
//
// Row counts: KYV_HOST_BENCH_ROWS audit rows (default 1,000,000) and five
// times as many history rows.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/sqlite.h"
#include "kyv_server/audit.h"
#include "support/main.h"

extern char** environ;

namespace {

using kyv_server::audit::AuditLog;

struct Fixture {
  std::filesystem::path dir;
  std::int64_t rows = 1'000'000;
  Fixture() {
    if (const char* n = std::getenv("KYV_HOST_BENCH_ROWS")) rows = std::atoll(n);
    char tmpl[] = "/tmp/kyv-host-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // The schema from the log itself; the rows in bulk (their hashes are
    // not checked by the readers measured here).
    AuditLog::open(dir / "audit.db", AuditLog::Options::command_line());
    kyv_core::sqlite::Db db = kyv_core::sqlite::Db::open(dir / "audit.db", "audit log");
    db.exec("BEGIN");
    db.exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO audit (id, time, org, actor, actor_kind, surface, action, target, details, outcome, prev_hash, "
        "hash) SELECT i, 1700000000000 + i * 10, 'acme', 'local(uid 0)', 'local', 'cli', 'deploy.up', "
        "'stack-' || (i % 100), '{{\"app\":\"web\"}}', 'ok', printf('%064d', i - 1), printf('%064d', i) FROM n",
        rows));
    // One object (web-7) holds 10,000 of the history rows.
    const std::int64_t hist = rows * 5;
    const std::int64_t every = std::max<std::int64_t>(hist / 10'000, 1);
    db.exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO history (id, time, source, org, kind, object_type, object, objects, message, prev_hash, hash) "
        "SELECT i, 1700000000000 + i * 2, 'incus', 'acme', 'instance-started', 'instance', "
        "CASE WHEN i % {} = 0 THEN 'web-7' ELSE 'other-' || (i % 1000) END, "
        "CASE WHEN i % {} = 0 THEN 'web-7' ELSE 'other-' || (i % 1000) END, 'started', "
        "printf('%064d', i - 1), printf('%064d', i) FROM n",
        hist, every, every));
    db.exec("COMMIT");
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs the program with stdout to /dev/null; its peak RSS in KiB.
long run_measured(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  struct rusage ru {};
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ru.ru_maxrss;
}

void report(benchmark::State& state, long rss, std::int64_t lines) {
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(rss) / 1024.0;
  state.counters["rows"] = static_cast<double>(lines);
}

void BM_KyvAuditExport(benchmark::State& state) {
  auto& f = fixture();
  long rss = 0;
  for (auto _ : state) {
    rss = run_measured({KYV_BINARY, "audit", "export", "--state-dir", f.dir.string()});
    if (rss < 0) state.SkipWithError("kyv audit export failed");
  }
  report(state, rss, f.rows * static_cast<std::int64_t>(state.iterations()));
}

void BM_Sqlite3Json(benchmark::State& state) {
  auto& f = fixture();
  long rss = 0;
  for (auto _ : state) {
    rss = run_measured({"sqlite3", "-json", (f.dir / "audit.db").string(), "SELECT * FROM audit ORDER BY id"});
    if (rss < 0) state.SkipWithError("sqlite3 -json failed");
  }
  report(state, rss, f.rows * static_cast<std::int64_t>(state.iterations()));
}

void BM_KyvHistoryObject(benchmark::State& state) {
  auto& f = fixture();
  long rss = 0;
  for (auto _ : state) {
    rss = run_measured({KYV_BINARY, "history", "web-7", "--state-dir", f.dir.string()});
    if (rss < 0) state.SkipWithError("kyv history failed");
  }
  report(state, rss, 10'000 * static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_KyvAuditExport)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Sqlite3Json)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_KyvHistoryObject)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

KYV_BENCH_MAIN()

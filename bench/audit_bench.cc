// The audit log's costs, beside the sqlite3 shell running the same work:
// appends at 1 and 16 threads and with a second process appending, the
// identical transaction in the shell, the share of SHA-256 and canonical
// JSON, verification against a raw SELECT piped through sha256sum (and what
// it does to concurrent appends), and timeline pages over a large file.
//
// Row counts: KYV_AUDIT_BENCH_ROWS audit rows (default 1,000,000) and five
// times as many history rows.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/sqlite.h"
#include "kyv_server/audit.h"
#include "support/main.h"

namespace {

using kyv_server::audit::AuditLog;
using Clock = std::chrono::steady_clock;

// Owns a fresh directory and deletes the whole tree when it goes, so it must outlive any log
// opened inside. mkdtemp writes the unique suffix over the X's in place, which is why the template
// is a local array and not a pointer to a literal.
struct TempDir {
  std::filesystem::path dir;
  TempDir() {
    char tmpl[] = "/tmp/kyv-audit-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(dir); }
};

// Builds the i-th entry from i alone, so runs write the same data. Every tenth entry goes to
// "beta" and targets repeat after 1000: i = 10 gives beta and web-10, i = 1007 gives acme and
// web-7.
kyv_server::audit::NewEntry sample(int i) {
  kyv_server::audit::NewEntry e;
  e.actor = kyv_server::audit::Actor::anonymous("alice@example.com");
  e.actor.user_id = 7;
  e.origin.surface = "rest";
  e.origin.ip = "10.0.0.1";
  e.origin.request_id = "req-0123456789";
  e.org = i % 10 ? "acme" : "beta";
  e.action = "sandbox_create";
  e.target = fmt::format("web-{}", i % 1000);
  e.details = nlohmann::json{{"name", fmt::format("web-{}", i % 1000)}, {"image", "debian/12"}, {"cpus", 2}};
  return e;
}

// Unset means a million rows. A set value is raised to at least 1000, so "500" gives 1000, and so
// does text that is not a number, which atoll reads as 0.
std::int64_t rows_wanted() {
  const char* v = std::getenv("KYV_AUDIT_BENCH_ROWS");
  return v ? std::max<std::int64_t>(1000, std::atoll(v)) : 1'000'000;
}

// Latencies of the timed loop, reported as p50 and p99 in microseconds.
struct Latencies {
  // Guards `us`, which the benchmark threads share.
  std::mutex mu;
  std::vector<double> us;
  // Called once per thread after its timed loop with everything it measured, so taking the lock
  // costs the measured appends nothing.
  void add(const std::vector<double>& v) {
    std::lock_guard lk(mu);
    us.insert(us.end(), v.begin(), v.end());
  }
  // Sorts in place and picks by index: of 200 values, p50 is element 100 and p99 is element 198.
  // The values are cleared afterwards so the next benchmark starts empty; with no values no
  // counters are set.
  void report(benchmark::State& state) {
    std::lock_guard lk(mu);
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    us.clear();
  }
};

// ---------------------------------------------------------------- appends

std::shared_ptr<AuditLog> g_log;
// Holds the directory under g_log beyond thread 0's return from BM_Append. The next run of that
// benchmark replaces both.
std::unique_ptr<TempDir> g_dir;
Latencies g_lat;

// Appends to whatever g_log points at, so the caller must open it before the loop starts. Each
// thread counts i from 0 and collects into its own vector, which is merged only at the end.
void append_loop(benchmark::State& state) {
  std::vector<double> mine;
  int i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // sample() runs between the two clock reads, so each latency includes building the entry as
    // well as appending it.
    benchmark::DoNotOptimize(g_log->append(sample(i++)));
    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  g_lat.add(mine);
  // Counts this thread's appends only; the library adds up the threads' figures.
  state.SetItemsProcessed(state.iterations());
}

void BM_Append(benchmark::State& state) {
  // Only thread 0 opens the log. The others touch g_log only inside the timed loop, whose start
  // waits for all threads, so they see the finished pointer.
  if (state.thread_index() == 0) {
    g_dir = std::make_unique<TempDir>();
    g_log = AuditLog::open(g_dir->dir / "audit.db", AuditLog::Options::command_line());
  }
  append_loop(state);
  if (state.thread_index() == 0) {
    g_lat.report(state);
  }
}
BENCHMARK(BM_Append)->Threads(1)->Threads(16)->UseRealTime();

void BM_AppendBesideASecondProcess(benchmark::State& state) {
  TempDir dir;
  const auto path = dir.dir / "audit.db";
  g_log = AuditLog::open(path, AuditLog::Options::command_line());
  const pid_t child = ::fork();
  // The child opens a log of its own, because an SQLite connection must not be used across a fork.
  // It appends without end until the parent kills it, and SIGKILL runs no destructors, so the
  // child never removes the directory it shares with the parent.
  if (child == 0) {
    auto log = AuditLog::open(path, AuditLog::Options::command_line());
    for (int i = 0;; ++i) log->append(sample(i));
  }
  append_loop(state);
  g_lat.report(state);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_AppendBesideASecondProcess)->UseRealTime();

// The same transaction as an append, run by the sqlite3 shell: BEGIN
// IMMEDIATE, two key reads, the insert, two key upserts, COMMIT.
void BM_ShellTransaction(benchmark::State& state) {
  TempDir dir;
  const auto path = dir.dir / "audit.db";
  // Opened only to create the tables the script writes to; the returned log is dropped at once.
  AuditLog::open(path, AuditLog::Options::command_line());
  const int n = 2000;
  const auto script = dir.dir / "tx.sql";
  {
    std::ofstream out(script);
    // `synchronous` belongs to a connection and is not stored in the file, so the script sets it
    // itself. The timeout lets the shell wait up to 5000 ms for a lock.
    out << ".timeout 5000\nPRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;\n";
    // In the first transaction the two SELECTs find nothing, as audit_meta is emptied before each
    // run, and the upserts insert. From i = 2 on they find the previous values and the upserts
    // update. The hashes are fixed filler of the right length, so these rows form no valid chain.
    for (int i = 1; i <= n; ++i) {
      out << "BEGIN IMMEDIATE;\nSELECT v FROM audit_meta WHERE k = 'head_id';\n"
             "SELECT v FROM audit_meta WHERE k = 'head_hash';\n"
          << fmt::format(
                 "INSERT INTO audit (id, time, org, actor, actor_kind, user_id, user_email, token_id, token_name, "
                 "surface, action, target, details, outcome, ip, user_agent, request_id, prev_hash, hash) VALUES "
                 "({0}, 1767225600000, 'acme', 'alice@example.com', 'anonymous', 7, NULL, NULL, NULL, 'rest', "
                 "'sandbox_create', 'web-{0}', '{{\"cpus\":2,\"image\":\"debian/12\",\"name\":\"web-{0}\"}}', 'ok', "
                 "'10.0.0.1', NULL, 'req-0123456789', '{1}', '{1}');\n",
                 i, std::string(64, 'a'))
          << fmt::format("INSERT INTO audit_meta (k, v) VALUES ('head_id', '{}') ON CONFLICT(k) DO UPDATE SET v = "
                         "excluded.v;\n",
                         i)
          << fmt::format("INSERT INTO audit_meta (k, v) VALUES ('head_hash', '{}') ON CONFLICT(k) DO UPDATE SET v = "
                         "excluded.v;\nCOMMIT;\n",
                         std::string(64, 'b'));
    }
  }
  // Summed by hand for the two counters. With 3 iterations of 2000 transactions, a total of 0.3 s
  // gives 20,000 tx/s and a mean of 50 us. The shell's start is part of the total, spread over its
  // 2000 transactions.
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The script inserts ids 1 to n each time, so the rows of the previous iteration must go
    // first. This happens with the timer paused.
    kyv_core::sqlite::Db db = kyv_core::sqlite::Db::open(path, "bench");
    db.exec("DELETE FROM audit_meta");
    {
      // The triggers forbid the reset a rerun needs; drop and rebuild them.
      db.exec("DROP TRIGGER IF EXISTS audit_no_delete; DELETE FROM audit;");
    }
    state.ResumeTiming();
    const auto t0 = Clock::now();
    // Standard output is discarded because the script's SELECTs print their rows.
    const int rc = std::system(fmt::format("sqlite3 -batch {} < {} > /dev/null", path.string(), script.string()).c_str());
    total += std::chrono::duration<double>(Clock::now() - t0).count();
    if (rc != 0) state.SkipWithError("sqlite3 failed");
  }
  state.counters["tx_per_s"] = benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()) / total);
  state.counters["mean_us"] = total / (static_cast<double>(n) * static_cast<double>(state.iterations())) * 1e6;
}
BENCHMARK(BM_ShellTransaction)->Iterations(3)->UseRealTime();

// What an append spends on hashing and canonical JSON.
void BM_RowHash(benchmark::State& state) {
  // The entry is filled once, before the loop, so only row_hash itself is timed.
  kyv_server::audit::Entry e;
  const auto s = sample(1);
  e.id = 123456;
  e.time = 1767225600000;
  e.org = s.org;
  e.actor = s.actor.name;
  e.actor_kind = "anonymous";
  e.user_id = 7;
  e.surface = "rest";
  e.action = s.action;
  e.target = s.target;
  e.details = s.details;
  e.outcome = "ok";
  e.ip = s.origin.ip;
  e.request_id = s.origin.request_id;
  e.prev_hash = std::string(64, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(kyv_server::audit::row_hash(e));
}
BENCHMARK(BM_RowHash);

// ---------------------------------------------------------------- a large file

// Fills a file with a valid audit chain of `audit_rows` and `history_rows`
// history rows (their hashes are not walked here) in a few transactions.
struct BigFile {
  // Declared before `log`, so it is destroyed after it: the log closes before its directory is
  // removed.
  TempDir dir;
  std::filesystem::path path;
  std::shared_ptr<AuditLog> log;
  std::int64_t audit_rows;
  std::int64_t history_rows;

  BigFile(std::int64_t a, std::int64_t h) : audit_rows(a), history_rows(h) {
    path = dir.dir / "audit.db";
    // Creates the tables; the bulk load below then writes through a plain connection instead of
    // append.
    AuditLog::open(path, AuditLog::Options::command_line());
    kyv_core::sqlite::Db db = kyv_core::sqlite::Db::open(path, "bench");
    // Rows are one millisecond apart and row `a`, the last, falls exactly on 1767225600000.
    const std::int64_t t0 = 1767225600000 - a;
    // The first row's predecessor hash is 64 zeros.
    std::string prev(64, '0');
    {
      kyv_core::sqlite::Transaction tx(db);
      kyv_core::sqlite::Stmt st(db, fmt::format("INSERT INTO audit ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                                                "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)",
                                                kyv_server::audit::kColumns));
      for (std::int64_t i = 1; i <= a; ++i) {
        const auto s = sample(static_cast<int>(i));
        kyv_server::audit::Entry e;
        e.id = i;
        e.time = t0 + i;
        e.org = s.org;
        e.actor = s.actor.name;
        e.actor_kind = "anonymous";
        e.user_id = 7;
        e.surface = "rest";
        // Every fiftieth row gets another action; these rows all belong to "beta" too, since 50 is
        // a multiple of 10.
        e.action = i % 50 ? "sandbox_create" : "audit_list";
        e.target = s.target;
        e.details = s.details;
        e.outcome = "ok";
        e.ip = s.origin.ip;
        e.request_id = s.origin.request_id;
        e.prev_hash = prev;
        // Computed after every other field is set. The result becomes the next row's prev_hash, so
        // rows must be built in id order.
        e.hash = kyv_server::audit::row_hash(e);
        st.reset();
        // The positions follow the order of kColumns. The columns bound with null() are those for
        // which the entry above has no value.
        st.int64(1, e.id).int64(2, e.time).opt_text(3, e.org).text(4, e.actor).text(5, e.actor_kind);
        st.opt_int64(6, e.user_id).null(7).null(8).null(9).text(10, e.surface).text(11, e.action);
        st.opt_text(12, e.target).text(13, kyv_server::audit::canonical(e.details)).text(14, e.outcome);
        st.opt_text(15, e.ip).null(16).opt_text(17, e.request_id).text(18, e.prev_hash).text(19, e.hash);
        st.run();
        prev = e.hash;
      }
      // The heads must name the last row and its hash, and they commit together with the rows, so
      // the file never holds one without the other.
      kyv_server::audit::set_meta(db, "head_id", std::to_string(a));
      kyv_server::audit::set_meta(db, "head_hash", prev);
      tx.commit();
    }
    {
      kyv_core::sqlite::Transaction tx(db);
      kyv_core::sqlite::Stmt st(db,
                                "INSERT INTO history (id, time, source, org, project, kind, object_type, object, "
                                "objects, actor, level, message, details, prev_hash, hash) VALUES (?1, ?2, ?3, ?4, "
                                "?5, ?6, 'instance', ?7, ?7, 'root', NULL, NULL, '{}', '', '')");
      const std::int64_t ht0 = 1767225600000 - a;
      for (std::int64_t i = 1; i <= h; ++i) {
        st.reset();
        const bool incus = i % 3 != 0;
        const std::string org = i % 10 ? "acme" : "beta";
        // Spreads the h rows over the same time span as the audit rows. With a = 1,000,000 and h =
        // 5,000,000, integer division puts five rows on each millisecond: i = 5 to 9 all land on
        // ht0 + 1.
        st.int64(1, i).int64(2, ht0 + i * a / h).text(3, incus ? "incus" : "controller").text(4, org);
        st.text(5, "kyv-" + org).text(6, incus ? "instance-started" : "deploy.succeeded");
        st.text(7, fmt::format("web-{}-1", i % 1000));
        st.run();
      }
      kyv_server::audit::set_meta(db, "history_head_id", std::to_string(h));
      tx.commit();
    }
    // Opened after both transactions have committed, so the log starts from the finished heads.
    log = AuditLog::open(path, AuditLog::Options::command_line());
  }
};

std::unique_ptr<BigFile> g_big;
// Builds the file on first use and shares it among the benchmarks below. They call it before their
// timed loops, so the long fill is not measured.
BigFile& big() {
  if (!g_big) g_big = std::make_unique<BigFile>(rows_wanted(), 5 * rows_wanted());
  return *g_big;
}

void BM_Verify(benchmark::State& state) {
  auto& f = big();
  for (auto _ : state) {
    const auto v = f.log->verify();
    if (!v.ok) state.SkipWithError("chain broken");
  }
  state.SetItemsProcessed(state.iterations() * f.audit_rows);
}
BENCHMARK(BM_Verify)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShellWalkThroughSha256sum(benchmark::State& state) {
  auto& f = big();
  // Selects the columns in id order and makes a single digest over the whole output, not one per
  // row.
  const std::string cmd = fmt::format(
      "sqlite3 -batch {} \"SELECT id, time, org, actor, actor_kind, user_id, user_email, token_id, token_name, "
      "surface, action, target, details, outcome, ip, user_agent, request_id, prev_hash, hash FROM audit ORDER BY "
      "id\" | sha256sum > /dev/null",
      f.path.string());
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("walk failed");
  }
  state.SetItemsProcessed(state.iterations() * f.audit_rows);
}
BENCHMARK(BM_ShellWalkThroughSha256sum)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Appends to the big file, alone and while another thread verifies it.
void BM_AppendWhileVerifying(benchmark::State& state) {
  auto& f = big();
  std::atomic<bool> done{false};
  std::thread verifier;
  if (state.range(0)) {
    verifier = std::thread([&] {
      while (!done) benchmark::DoNotOptimize(f.log->verify());
    });
  }
  append_loop(state);
  // Must come before the join, or the verifier would loop forever. It looks at the flag only
  // between walks, so the join waits for the walk in progress.
  done = true;
  if (verifier.joinable()) verifier.join();
  g_lat.report(state);
}
BENCHMARK(BM_AppendWhileVerifying)->Arg(0)->Arg(1)->Iterations(3000)->UseRealTime();

void BM_Timeline(benchmark::State& state) {
  auto& f = big();
  kyv_server::history::HistoryQuery q;
  q.limit = 100;
  switch (state.range(0)) {
    case 0: break;  // the first page
    // Halfway through the time span: with 1,000,000 audit rows the cursor's time is 1767225100000.
    case 1: q.before = fmt::format("{}.1.1", 1767225600000 - f.audit_rows / 2); break;  // deep in the file
    // Matches one row in ten.
    case 2: q.org = "beta"; break;
    // Matches one history row in a thousand, those with i % 1000 == 7, which is 5000 rows at the
    // default size.
    case 3: q.object = "web-7-1"; break;
    case 4: q.correlate = true; break;
  }
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(f.log->timeline(q, std::nullopt, kyv_server::audit::Visibility::all()));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // With 20 iterations p99 is element 19, the slowest page.
  g_lat.add(us);
  g_lat.report(state);
  // Indexed by the benchmark's argument, so the order must match the switch above.
  static const char* names[] = {"first page", "deep cursor", "org filter", "object filter", "correlate"};
  state.SetLabel(names[state.range(0)]);
}
BENCHMARK(BM_Timeline)->DenseRange(0, 4)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

KYV_BENCH_MAIN()

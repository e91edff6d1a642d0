// The metrics history's costs: the writer with 1,000 instances sampled
// every 2 s (its share of one core is the time per sample over 2 s), and a
// 30-day query of a 10-replica service against the same SQL run by the
// sqlite3 command-line tool.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/clock.h"
#include "kyv_core/metrics_history.h"
#include "support/main.h"
#include "support/run.h"

namespace {

namespace mh = kyv_core::metrics_history;
using kyv_core::org::OrgId;

struct TmpDir {
  std::filesystem::path dir;
  TmpDir() {
    char tmpl[] = "/tmp/kyv-metrics-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~TmpDir() { std::filesystem::remove_all(dir); }
};

mh::orgs::Sample sample(std::size_t instances, std::uint64_t t) {
  mh::orgs::Sample s;
  s.orgs = std::vector<OrgId>{OrgId::parse("acme")};
  s.time_ms = t * 1000;
  for (std::size_t i = 0; i < instances; ++i) {
    kyv_core::metrics::InstanceSample x;
    x.project = "kyv-acme";
    x.name = fmt::format("web-{}", i);
    x.labels = {{"kyv.stack", "shop"}, {"kyv.service", fmt::format("svc{}", i / 10)}};
    x.cpu_pct = static_cast<float>(i % 100);
    x.mem_bytes = 1000 + i;
    x.net_rx_rate = 10.0;
    x.net_tx_rate = 20.0;
    x.disk_read_rate = 1.0;
    x.disk_write_rate = 2.0;
    s.instances.push_back(std::move(x));
  }
  return s;
}

void BM_HistoryWriter1000Instances(benchmark::State& state) {
  TmpDir tmp;
  kyv_core::clock::FakeClock clock(1'700'000'000);
  mh::History h(tmp.dir, clock);
  std::uint64_t t = 1'700'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = sample(1000, t);
    state.ResumeTiming();
    h.write(s);
    t += 2;
    clock.advance(std::chrono::seconds(2));
  }
  // Seconds of work per 2 s of samples, as a share of one core.
  state.counters["core_share_pct"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 50.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HistoryWriter1000Instances)->Unit(benchmark::kMillisecond)->UseRealTime();

// 30 days of one 10-replica service, every tier filled as the writer fills
// it (samples at each tier's step over its retention).
struct Filled {
  TmpDir tmp;
  kyv_core::clock::FakeClock clock{1'700'000'000 + 2'592'000};
  mh::History h{tmp.dir, clock};
  std::uint64_t now = 1'700'000'000 + 2'592'000;
  Filled() {
    for (std::uint64_t t = now - 2'592'000; t < now - 604'800; t += 600) h.write(sample(10, t));
    for (std::uint64_t t = now - 604'800; t < now - 86'400; t += 60) h.write(sample(10, t));
    for (std::uint64_t t = now - 86'400; t < now; t += 10) h.write(sample(10, t));
    clock.advance(std::chrono::minutes(2));
    h.write(sample(10, now));  // prunes every tier
  }
  mh::Query query() const { return {"cpu", std::string("shop"), std::string("svc0"), {}, std::string("avg"), now - 2'592'000 + 60, now, 0}; }
};

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

void BM_Query30Days(benchmark::State& state) {
  Filled f;
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto a = f.h.query(OrgId::parse("acme"), f.query());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (a.series.size() != 1) state.SkipWithError("no series");
    benchmark::DoNotOptimize(a);
  }
  state.counters["p99_ms"] = p99(ms);
}
BENCHMARK(BM_Query30Days)->Unit(benchmark::kMillisecond)->Iterations(300);

// The peer: the same statement in the sqlite3 tool, one process per query.
void BM_Query30DaysSqliteCli(benchmark::State& state) {
  Filled f;
  const auto q = f.query();
  const std::string sql = fmt::format(
      "SELECT instance, stack, service, (t / 1800) * 1800 AS b, sum(s_cpu), sum(n_cpu) FROM tier2"
      " WHERE t >= {} AND t <= {} AND n_cpu > 0 AND stack = 'shop' AND service = 'svc0'"
      " GROUP BY instance, b ORDER BY instance, b",
      q.from - 599, q.to);
  const std::string db = (f.tmp.dir / "orgs" / "acme" / "metrics.db").string();
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto st = kyv_bench::run_quietly({"/usr/bin/sqlite3", db, sql});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!st || *st != 0) state.SkipWithError("sqlite3 failed");
  }
  state.counters["p99_ms"] = p99(ms);
}
BENCHMARK(BM_Query30DaysSqliteCli)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

KYV_BENCH_MAIN()

// `metrics_query` through kyv serve's unix socket, JSON and the socket
// included, over an org's metrics.db holding 30 days of 50 instances
// written by the history's own writer: a 7-day window of one service's cpu
// aggregated with avg and per instance, beside the sqlite3 command-line tool
// running the equivalent SELECT ... GROUP BY on the same file (paying its
// own start, as a chart's backend calling it would). p50/p99 and the ratio
// are the counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include "kyv_core/clock.h"
#include "kyv_core/metrics_history.h"
#include "support/main.h"
#include "support/run.h"
#include "support/serve.h"
#include "support/sim.h"

namespace {

namespace mh = kyv_core::metrics_history;
using kyv_core::org::OrgId;

constexpr std::uint64_t kDay = 86'400;

// Builds one tick of 50 instances: services svc0 to svc4 of stack shop, ten replicas each. Integer
// division picks the service and the remainder picks the replica, so i = 23 becomes shop-svc2-3
// with the label svc2. The queries below filter on svc0, so they match ten of the 50.
mh::orgs::Sample sample(std::uint64_t t) {
  mh::orgs::Sample s;
  s.orgs = std::vector<OrgId>{OrgId::default_org()};
  s.time_ms = t * 1000;
  for (std::size_t i = 0; i < 50; ++i) {
    kyv_core::metrics::InstanceSample x;
    x.project = "kyv-default";
    x.name = fmt::format("shop-svc{}-{}", i / 10, i % 10);
    x.labels = {{"kyv.stack", "shop"}, {"kyv.service", fmt::format("svc{}", i / 10)}};
    // The load depends on both instance and time: i = 3 at a t divisible by 100 gives 21, and ten
    // seconds later 31.
    x.cpu_pct = static_cast<float>((i * 7 + t) % 100);
    x.mem_bytes = 1000 + i;
    x.net_rx_rate = 10.0;
    x.net_tx_rate = 20.0;
    x.disk_read_rate = 1.0;
    x.disk_write_rate = 2.0;
    s.instances.push_back(std::move(x));
  }
  return s;
}

struct TmpDir {
  std::filesystem::path path;
  TmpDir() {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/kyv-metrics-query-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TmpDir() { std::filesystem::remove_all(path); }
};

// Members are destroyed in reverse order, so serve and sim are gone before dir deletes the state
// tree. now is read once, so the filled history and every query window end at the same second.
struct Fixture {
  TmpDir dir;
  std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  kyv_bench::Sim sim;
  kyv_bench::Serve serve;

  Fixture() {
    serve.state = dir.path / "state";
    std::filesystem::create_directories(serve.state);
    {
      // Each tier at its own step over its retention, as the writer fills it.
      kyv_core::clock::FakeClock clock(static_cast<long long>(now));
      // The history lives only inside this block, so it is closed before kyv serve starts on the
      // same state directory.
      mh::History h(serve.state, clock);
      // The three half-open ranges meet without overlap and time only rises: 23 days at 600 s give
      // 3312 samples, six days at 60 s give 8640, and the last day at 10 s gives 8640.
      for (std::uint64_t t = now - 30 * kDay; t < now - 7 * kDay; t += 600) h.write(sample(t));
      for (std::uint64_t t = now - 7 * kDay; t < now - kDay; t += 60) h.write(sample(t));
      for (std::uint64_t t = now - kDay; t < now; t += 10) h.write(sample(t));
    }
    if (!serve.start(sim)) std::fprintf(stderr, "kyv serve did not start\n");
  }
  std::string db() const { return (mh::History::db_path(serve.state, OrgId::default_org())).string(); }
};

// Built on first use and shared by all four benchmarks. Both tool and cli reach it before their
// loops, so the long fill is never timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Picks by index from a sorted copy: 200 samples give index 100 for p50 and 198 for p99. The clamp
// keeps p = 100 inside the vector.
double pct(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

std::string call(const std::string& body) { return fixture().serve.call("metrics_query", body); }

nlohmann::json args(bool aggregate) {
  const auto& f = fixture();
  nlohmann::json a = {{"metric", "cpu"}, {"stack", "shop"}, {"service", "svc0"}, {"from", f.now - 7 * kDay},
                      {"to", f.now}};
  // Without this key the query asks for one series per instance.
  if (aggregate) a["aggregate"] = "avg";
  return a;
}

// The step and tier the tool chose, so that the CLI reads the same rows.
std::pair<std::uint64_t, std::uint64_t> chosen(bool aggregate) {
  const std::string answer = call(args(aggregate).dump());
  // The answer is the raw HTTP response, so the JSON starts four bytes after the blank line is
  // found.
  const auto body = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
  const auto& r = body["result"];
  // An absent key reads as 0, which cli turns into a 60 s step and tier 2.
  return {r.value("step", 0ULL), r.value("tier_step", 0ULL)};
}

void tool(benchmark::State& state, bool aggregate) {
  const std::string body = args(aggregate).dump();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = call(body);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!answer.starts_with("HTTP/1.1 200")) state.SkipWithError("metrics_query failed");
  }
  state.counters["p50_ms"] = pct(ms, 50);
  state.counters["p99_ms"] = pct(ms, 99);
}

void cli(benchmark::State& state, bool aggregate) {
  const auto& f = fixture();
  const auto [step, tier_step] = chosen(aggregate);
  const int tier = tier_step == 10 ? 0 : tier_step == 60 ? 1 : 2;
  const std::string group = aggregate ? "b" : "instance, b";
  // Integer division floors t to its bucket: with a step of 1800, t = 5000 lands in 3600. Dividing
  // the sums weights each row by its sample count, so rows of sum 30 over 3 and sum 50 over 1
  // average to 20, not 30. Grouping by b alone merges the replicas.
  const std::string sql = fmt::format(
      "SELECT {0}, sum(s_cpu) / sum(n_cpu) FROM (SELECT instance, (t / {1}) * {1} AS b, s_cpu, n_cpu FROM tier{2}"
      " WHERE t >= {3} AND t <= {4} AND n_cpu > 0 AND stack = 'shop' AND service = 'svc0') GROUP BY {0} ORDER BY {0}",
      group, step ? step : 60, tier, f.now - 7 * kDay, f.now);
  const std::string db = f.db();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto st = kyv_bench::run_quietly({"/usr/bin/sqlite3", db, sql});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!st || *st != 0) state.SkipWithError("sqlite3 failed");
  }
  state.counters["p50_ms"] = pct(ms, 50);
  state.counters["p99_ms"] = pct(ms, 99);
}

void BM_MetricsQueryAvg(benchmark::State& s) { tool(s, true); }
void BM_MetricsQueryAvgSqliteCli(benchmark::State& s) { cli(s, true); }
void BM_MetricsQueryPerInstance(benchmark::State& s) { tool(s, false); }
void BM_MetricsQueryPerInstanceSqliteCli(benchmark::State& s) { cli(s, false); }
// Most of the work happens in another process, whose CPU time this one does not see, so wall time
// is reported.
BENCHMARK(BM_MetricsQueryAvg)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();
BENCHMARK(BM_MetricsQueryAvgSqliteCli)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();
BENCHMARK(BM_MetricsQueryPerInstance)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();
BENCHMARK(BM_MetricsQueryPerInstanceSqliteCli)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

}  // namespace

KYV_BENCH_MAIN()

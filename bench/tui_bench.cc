// kyv tui at rest and under keys, beside htop on a pseudo-terminal of the
// same size: bytes written to the terminal and CPU time per second over 30
// idle seconds, and the time from a `j` to the moved selection on the
// emulated screen (p50, p99). The dashboard reads 20 stacks of 3 replicas
// and 30 sandboxes from a stand-in for the daemon's stack tools, and the
// sandboxes' incusd is the simulator.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/process.h"
#include "support/main.h"
#include "support/sim.h"
#include "support/tui.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Builds the reply the dashboard reads: stacks st00 to st19 with three replicas each, and
// sandboxes sb00 to sb29. The names have a fixed width of two digits, so waiting for "st01" on the
// screen cannot be met by "st10" or another stack.
json overview() {
  json stacks = json::array();
  for (int s = 0; s < 20; ++s) {
    json instances = json::array();
    for (int r = 1; r <= 3; ++r) {
      instances.push_back({{"name", fmt::format("st{:02}-app-{}", s, r)}, {"slot", r}, {"status", "Running"},
                           {"health", "healthy"}, {"cpu_pct", 1.5}, {"cpu_history", {1, 2, 1}}});
    }
    stacks.push_back({{"name", fmt::format("st{:02}", s)}, {"org", "default"}, {"converged", true},
                      {"services", {{{"service", "app"}, {"replicas", 3}, {"running", 3}, {"healthy", 3},
                                     {"state", "converged"}, {"instances", instances}}}}});
  }
  json sandboxes = json::array();
  for (int i = 0; i < 30; ++i) {
    // Even numbers run and odd ones are stopped, 15 of each, the same rule as for the simulator's
    // instances below.
    sandboxes.push_back({{"name", fmt::format("sb{:02}", i)}, {"status", i % 2 ? "Stopped" : "Running"},
                         {"kind", "container"}, {"project", "default"}, {"labels", json::object()},
                         {"cpu_history", {1, 2, 3}}, {"cpu_pct", 2.0}, {"mem_bytes", 1 << 24}});
  }
  return {{"kyv", "1.8.0"},
          {"host", {{"hostname", "bench"}, {"cpus", 8}, {"cpu_pct", 10}, {"cpu_history", {5, 10, 15}},
                    {"mem_used", 1ll << 32}, {"mem_total", 1ll << 34}, {"disk_used", 1ll << 35},
                    {"disk_total", 1ll << 37}, {"load1", 0.3}}},
          {"stacks", stacks},
          {"sandboxes", sandboxes},
          {"events_seq", 0}};
}

// Takes the samples by value, so sorting leaves the caller's order alone. The index is p times the
// count, rounded down and capped at the last sample: with 38 samples p50 is index 19 and p99 is
// index 37, the largest. Returns 0 for no samples.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_TuiBesideHtop(benchmark::State& state) {
  kyv_core::process::init();
  kyv_bench::Sim sim("kyv-tui-bench");
  if (!sim.ready()) {
    state.SkipWithError("the simulator did not start");
    return;
  }
  kyv_core::client::Client c;
  c.socket = sim.socket();
  // Creates the same 30 names and states in the simulator that overview() reports, so the two
  // sources agree.
  for (int i = 0; i < 30; ++i) {
    json inst{{"name", fmt::format("sb{:02}", i)}, {"project", "default"},
              {"status", i % 2 ? "Stopped" : "Running"}, {"type", "container"}};
    c.raw_bytes("POST", "/sim/instances", inst.dump(), {}, 10s);
  }
  std::string dir = sim.socket().parent_path().string();
  kyv_bench::TuiStandIn daemon(dir + "/serve.sock", {{"overview", overview().dump()}});
  if (!daemon.ok()) {
    state.SkipWithError("the stand-in did not listen");
    return;
  }
  json env{{"INCUS_SOCKET", sim.socket().string()}, {"KYV_SERVE_SOCKET", dir + "/serve.sock"}};
  json keys = json::array();
  // 19 steps down to st19, then 19 back up to st00, each waiting for the name of the stack it
  // should land on. Both directions carry the latency tag, so the j_ counters cover the `k`
  // presses too.
  for (int i = 1; i < 20; ++i) keys.push_back({{"latency", "j"}, {"until", fmt::format("st{:02}", i)}});
  for (int i = 18; i >= 0; --i) keys.push_back({{"latency", "k"}, {"until", fmt::format("st{:02}", i)}});
  // Waits for st00 to be highlighted before the idle period, so the first drawing is not counted
  // as idle output and the first `j` starts from a known row.
  json tui_steps = json::array({{{"wait", "STACKS"}}, {{"wait_reversed", "st00"}}, {{"idle", 30}}});
  for (auto& k : keys) tui_steps.push_back(k);
  tui_steps.push_back({{"keys", "q"}});
  json htop_steps = json::array({{{"wait", "PID"}}, {{"idle", 30}}, {{"keys", "q"}}});
  // A single pass already contains two idle periods of 30 seconds, one after the other, which is
  // why the benchmark is registered with one iteration.
  for (auto _ : state) {
    json tui = kyv_bench::drive_tui({{"cols", 120}, {"rows", 40}, {"env", env}, {"steps", tui_steps}}, dir);
    json htop = kyv_bench::drive_tui({{"cols", 120}, {"rows", 40}, {"argv", {"htop"}}, {"steps", htop_steps}}, dir);
    // The object checks must come first, because indexing an answer of another type by key can
    // throw. A missing "failed" reads as null and passes, so the idle figures are checked for
    // separately before they are used.
    if (!tui.is_object() || !htop.is_object() || !tui["failed"].is_null() || !htop["failed"].is_null() ||
        !tui.contains("idle") || !htop.contains("idle")) {
      std::fprintf(stderr, "kyv tui: %s\nhtop: %s\n", tui.is_object() ? tui["failed"].dump(1).c_str() : "no answer",
                   htop.is_object() ? htop["failed"].dump(1).c_str() : "no answer");
      state.SkipWithError("a driver run failed");
      return;
    }
    std::vector<double> lat = tui["latency"].get<std::vector<double>>();
    state.counters["tui_bytes_per_s"] = tui["idle"]["bytes_per_s"].get<double>();
    state.counters["htop_bytes_per_s"] = htop["idle"]["bytes_per_s"].get<double>();
    state.counters["tui_cpu_ms_per_s"] = tui["idle"]["cpu_per_s"].get<double>() * 1000;
    state.counters["htop_cpu_ms_per_s"] = htop["idle"]["cpu_per_s"].get<double>() * 1000;
    // The factor of 1000 turns the driver's seconds into milliseconds.
    state.counters["j_p50_ms"] = percentile(lat, 0.50) * 1000;
    state.counters["j_p99_ms"] = percentile(lat, 0.99) * 1000;
  }
}
BENCHMARK(BM_TuiBesideHtop)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

KYV_BENCH_MAIN()

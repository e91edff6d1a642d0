// The apps service's deploy queue through kyv serve on the simulator: 30
// image apps of one project environment deployed at once (30 app_deploy
// calls with wait, side by side) until every one is done, beside the same
// 30 services deployed as one compose stack by stack_deploy with wait; and
// one app's queue-to-done latency beside a one-service stack_deploy. Every
// iteration deploys fresh services (a new project, a new stack), so both
// sides create their instances. No outside peer runs this workload; the
// stack deploy is the named one.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/main.h"
#include "support/serve.h"

namespace {

using nlohmann::json;

constexpr int kApps = 30;

kyv_bench::Daemon& daemon() {
  static kyv_bench::Daemon d("kyv-apps-bench");
  return d;
}

const json kCommand = json::array({"sleep", "infinity"});

// A fresh project with `n` image apps in its production environment.
bool make_apps(kyv_bench::Daemon& d, const std::string& project, int n) {
  if (d.call("project_create", {{"name", project}}).is_null()) return false;
  for (int i = 0; i < n; ++i) {
    json spec = {{"name", fmt::format("{}-a{}", project, i)},
                 {"project", project},
                 {"source", {{"image", "base"}}},
                 {"command", kCommand}};
    if (d.call("app_create", spec).is_null()) return false;
  }
  return true;
}

// Every app deployed at once, each call waiting for its deployment; true
// when all are done.
bool deploy_all(kyv_bench::Daemon& d, const std::string& project, int n) {
  std::atomic<int> done{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < n; ++i) {
    calls.emplace_back([&, i] {
      json r = d.call("app_deploy", {{"name", fmt::format("{}-a{}", project, i)}, {"wait", true}, {"timeout", "10m"}});
      const json dep = r.is_object() && r.contains("deployment") ? r["deployment"] : r;
      if (dep.is_object() && dep.value("status", "") == "done") ++done;
    });
  }
  for (auto& t : calls) t.join();
  return done == n;
}

std::string compose(int n) {
  std::string out = "services:\n";
  for (int i = 0; i < n; ++i) out += fmt::format("  s{}:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n", i);
  return out;
}

bool stack_deploy(kyv_bench::Daemon& d, const std::string& name, int n) {
  json r = d.call("stack_deploy", {{"name", name}, {"compose", compose(n)}, {"wait", true}, {"timeout", "10m"}});
  const bool converged = r.is_object() && r.contains("status") && r["status"].is_object() &&
                         r["status"].value("converged", false);
  if (!converged) std::fprintf(stderr, "stack_deploy: %s\n", r.dump().c_str());
  return converged;
}

void apps_run(benchmark::State& state, int n, const char* label) {
  auto& d = daemon();
  if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
  static int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string project = fmt::format("{}{}", label, round++);
    if (!make_apps(d, project, n)) return state.SkipWithError("app_create failed");
    state.ResumeTiming();
    if (!deploy_all(d, project, n)) return state.SkipWithError("a deployment did not end done");
    // Each round's instances go again, so later rounds start from the same host.
    state.PauseTiming();
    for (int i = 0; i < n; ++i) d.call("app_delete", {{"name", fmt::format("{}-a{}", project, i)}});
    state.ResumeTiming();
  }
  state.counters["services"] = n;
}

void stack_run(benchmark::State& state, int n, const char* label) {
  auto& d = daemon();
  if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
  static int round = 0;
  for (auto _ : state) {
    const std::string name = fmt::format("{}{}", label, round++);
    if (!stack_deploy(d, name, n)) return state.SkipWithError("the stack did not converge");
    state.PauseTiming();
    d.call("stack_remove", {{"name", name}});
    state.ResumeTiming();
  }
  state.counters["services"] = n;
}

void BM_Apps30QueuedAtOnce(benchmark::State& state) { apps_run(state, kApps, "many"); }
BENCHMARK(BM_Apps30QueuedAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_StackDeploy30Services(benchmark::State& state) { stack_run(state, kApps, "peer"); }
BENCHMARK(BM_StackDeploy30Services)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_OneAppQueueToDone(benchmark::State& state) { apps_run(state, 1, "one"); }
BENCHMARK(BM_OneAppQueueToDone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_StackDeployOneService(benchmark::State& state) { stack_run(state, 1, "single"); }
BENCHMARK(BM_StackDeployOneService)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

KYV_BENCH_MAIN()

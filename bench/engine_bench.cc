// The sandbox engine against the simulated incusd: converging a sandbox
// that already matches (reads only), planning many sandboxes, and
// converging new ones. Requests per sandbox are reported as counters.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/plan/desired.h"
#include "kyv_core/process.h"
#include "kyv_core/sandbox/converge.h"
#include "kyv_core/sandbox/host_facts.h"
#include "support/main.h"
#include "support/sim.h"

namespace {

using kyv_core::client::Client;
namespace sandbox = kyv_core::sandbox;
namespace plan = kyv_core::plan;

// The simulated incusd with the image "base", started once for the run;
// the engine's runtime files go under its directory.
const kyv_bench::Sim& sim() {
  // Built on the first call and shared by the benchmarks below, so sandboxes made by one are still
  // there for the next; each benchmark uses its own names (steady, plan-N, new-R-N) to stay apart.
  static kyv_bench::Sim s("kyv-bench-engine");
  // Runs once, after `s` exists, and points XDG_RUNTIME_DIR at its directory before a benchmark
  // makes its first engine call.
  static const bool seeded = [] {
    ::setenv("XDG_RUNTIME_DIR", s.dir().c_str(), 1);
    // A failed start is not raised here: `s` is returned all the same, so each benchmark tests
    // ready() before using the client.
    if (!s.ready()) return false;
    nlohmann::json image{{"aliases", {"base"}}, {"type", "container"}};
    s.request("POST", "/sim/images", image.dump());
    return true;
  }();
  (void)seeded;
  return s;
}

plan::Desired desired_for(const std::string& name) {
  kyv_core::spec::SandboxSpec spec;
  spec.container_name = name;
  spec.image = "base";
  spec.cpus = "2";
  spec.mem_limit = "1GiB";
  // Static, so the host is queried on the first call only and later specs resolve against the same
  // facts.
  static const plan::HostFacts facts = sandbox::host_facts(sim().client());
  return plan::resolve(spec, {}, facts, "/");
}

void BM_ConvergeUnchanged(benchmark::State& state) {
  kyv_core::process::init();
  if (!sim().ready()) return state.SkipWithError("the simulated incusd did not start");
  const Client& c = sim().client();
  plan::Desired d = desired_for("steady");
  // Creates the sandbox before timing starts, so the loop measures only the case where nothing has
  // to change.
  sandbox::ensure(c, d, {}, {});
  // Takes the log so far, so that the requests of the set-up above are not counted with those of
  // the loop.
  sim().take_log().size();
  for (auto _ : state) benchmark::DoNotOptimize(sandbox::ensure(c, d, {}, {}));
  state.counters["requests"] =
      benchmark::Counter(static_cast<double>(sim().take_log().size()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ConvergeUnchanged)->Unit(benchmark::kMillisecond);

void BM_Plan100(benchmark::State& state) {
  kyv_core::process::init();
  if (!sim().ready()) return state.SkipWithError("the simulated incusd did not start");
  const Client& c = sim().client();
  std::vector<plan::Desired> all;
  for (int i = 0; i < 100; ++i) {
    all.push_back(desired_for(fmt::format("plan-{}", i)));
    // Even numbers are created, 50 of the 100, so the plans cover both existing and absent
    // sandboxes.
    if (i % 2 == 0) sandbox::ensure(c, all.back(), {}, {});  // half exist, half would be created
  }
  sim().take_log().size();
  for (auto _ : state) {
    for (const auto& d : all) benchmark::DoNotOptimize(sandbox::plan_desired(c, d, false));
  }
  // Divided by the 100 sandboxes here and by the iterations in kAvgIterations: 600 requests over 2
  // iterations would report 3.
  state.counters["requests_per_sandbox"] = benchmark::Counter(
      static_cast<double>(sim().take_log().size()) / 100.0, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Plan100)->Unit(benchmark::kMillisecond);

void BM_Converge20New(benchmark::State& state) {
  kyv_core::process::init();
  if (!sim().ready()) return state.SkipWithError("the simulated incusd did not start");
  const Client& c = sim().client();
  int round = 0;
  sim().take_log().size();
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      // Resolving the spec is inside the timed part too, unlike in the two benchmarks above.
      benchmark::DoNotOptimize(sandbox::ensure(c, desired_for(fmt::format("new-{}-{}", round, i)), {}, {}));
    }
    // A new round gives new names; with the old ones the next iteration would converge sandboxes
    // that already exist.
    ++round;
  }
  state.counters["requests_per_sandbox"] = benchmark::Counter(
      static_cast<double>(sim().take_log().size()) / 20.0, benchmark::Counter::kAvgIterations);
}
// Each iteration leaves 20 more sandboxes in the simulator; the fixed count stops a run at 60.
BENCHMARK(BM_Converge20New)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

KYV_BENCH_MAIN()

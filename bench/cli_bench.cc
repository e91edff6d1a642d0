// The command line's own costs: whole runs of `kyv --version`, `kyv --help`
// and `kyv plan` on examples/hello against the simulator (process start to
// exit), beside /bin/true, the floor of starting a process here. The
// repetitions of all of them are interleaved, so a change in the machine's
// load falls on kyv and its floor alike; each reports its min and median.
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/run.h"
#include "support/main.h"
#include "support/sim.h"

namespace {

std::optional<int> run_kyv(const std::vector<std::string>& words) {
  std::vector<std::string> argv = {KYV_BINARY};
  argv.insert(argv.end(), words.begin(), words.end());
  return kyv_bench::run_quietly(std::move(argv));
}

// The fastest repetition: the figure least touched by the other work on the machine.
double min_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

void timed(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Repetitions(7)->ComputeStatistics("min", min_of)->ReportAggregatesOnly(true);
}

bool succeeded(const std::optional<int>& status) { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0; }

void BM_KyvVersion(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_kyv({"--version"})) std::abort();
  }
}
BENCHMARK(BM_KyvVersion)->Apply(timed);

void BM_True(benchmark::State& state) {
  for (auto _ : state) {
    if (!kyv_bench::run_quietly({"/bin/true"})) std::abort();
  }
}
BENCHMARK(BM_True)->Apply(timed);

void BM_KyvHelp(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_kyv({"--help"})) std::abort();
  }
}
BENCHMARK(BM_KyvHelp)->Apply(timed);

void BM_KyvPlanHello(benchmark::State& state) {
  kyv_bench::Sim sim("kyv-cli-bench");
  if (!sim.ready()) {
    state.SkipWithError("incusd-sim did not answer");
    return;
  }
  // The child inherits this process's environment.
  ::setenv("INCUS_SOCKET", sim.socket().c_str(), 1);
  const std::vector<std::string> words = {"-f", std::string(KYV_SOURCE_DIR) + "/examples/hello/kyv.yaml", "plan"};
  if (!succeeded(run_kyv(words))) {
    state.SkipWithError("kyv plan failed against the simulator");
    return;
  }
  for (auto _ : state) run_kyv(words);
  ::unsetenv("INCUS_SOCKET");
}
BENCHMARK(BM_KyvPlanHello)->Apply(timed);

}  // namespace

int main(int argc, char** argv) {
  return kyv_bench::run_benchmarks(argc, argv, {"--benchmark_enable_random_interleaving=true"});
}

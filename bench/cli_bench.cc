// The command line's own costs: a whole `kyv --version` run (process start
// to exit) and the table layout of a long listing.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/run.h"

namespace {

void run_kyv(const std::vector<std::string>& words) {
  std::vector<std::string> argv = {KYV_BINARY};
  argv.insert(argv.end(), words.begin(), words.end());
  if (!kyv_bench::run_quietly(std::move(argv))) std::abort();
}

void BM_KyvVersion(benchmark::State& state) {
  for (auto _ : state) run_kyv({"--version"});
}
BENCHMARK(BM_KyvVersion)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_KyvHelp(benchmark::State& state) {
  for (auto _ : state) run_kyv({"--help"});
}
BENCHMARK(BM_KyvHelp)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();

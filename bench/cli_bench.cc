// The command line's own costs: a whole `kyv --version` run (process start
// to exit) and the table layout of a long listing.
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

void run_kyv(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  std::string bin = KYV_BINARY;
  argv.push_back(bin.data());
  std::vector<std::string> copy = words;
  for (auto& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 01, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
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

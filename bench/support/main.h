// The main of a Google Benchmark bench: a benchmark that ends with an error
// (its peer or its own side failed) fails the run, so that a comparison with
// one side missing never passes as a figure.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kyv_bench {

// Errors that say a benchmark cannot run on this machine (no root, a
// feature not set up) rather than that a side of it failed.
inline std::set<std::string>& not_here_messages() {
  static std::set<std::string> m;
  return m;
}
inline std::mutex& not_here_mutex() {
  static std::mutex m;
  return m;
}

// Ends the benchmark without failing the run: it cannot run here.
template <class State>
void skip_not_here(State& state, const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(not_here_mutex());
    not_here_messages().insert(why);
  }
  state.SkipWithError(why.c_str());
}

// Counts the runs that ended with an error, around the reporter the flags
// ask for.
template <class Base>
class FailureCounting : public Base {
 public:
  using Base::Base;
  void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
    for (const auto& r : runs) {
      if (!r.error_occurred) continue;
      std::lock_guard<std::mutex> lock(not_here_mutex());
      if (not_here_messages().count(r.error_message) == 0) failed.push_back(r.benchmark_name() + ": " + r.error_message);
    }
    Base::ReportRuns(runs);
  }
  std::vector<std::string> failed;
};

// Runs the benchmarks the flags select; `extra` flags go before the
// command line's. Non-zero when any of them failed.
inline int run_benchmarks(int argc, char** argv, std::vector<std::string> extra = {}) {
  std::vector<char*> args(argv, argv + argc);
  for (std::size_t i = 0; i < extra.size(); ++i) args.insert(args.begin() + 1 + static_cast<std::ptrdiff_t>(i), extra[i].data());
  std::string format = "console";
  for (char* a : args) {
    std::string_view v(a);
    if (v.starts_with("--benchmark_format=")) format = v.substr(19);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  std::vector<std::string> failed;
  if (format == "json") {
    FailureCounting<benchmark::JSONReporter> r;
    benchmark::RunSpecifiedBenchmarks(&r);
    failed = r.failed;
  } else if (format == "csv") {
    // Deprecated upstream, still what --benchmark_format=csv asks for.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    FailureCounting<benchmark::CSVReporter> r;
#pragma GCC diagnostic pop
    benchmark::RunSpecifiedBenchmarks(&r);
    failed = r.failed;
  } else {
    FailureCounting<benchmark::ConsoleReporter> r(::isatty(1) ? benchmark::ConsoleReporter::OO_Color
                                                              : benchmark::ConsoleReporter::OO_None);
    benchmark::RunSpecifiedBenchmarks(&r);
    failed = r.failed;
  }
  benchmark::Shutdown();
  for (const auto& f : failed) std::fprintf(stderr, "FAILED %s\n", f.c_str());
  return failed.empty() ? 0 : 1;
}

}  // namespace kyv_bench

#define KYV_BENCH_MAIN() \
  int main(int argc, char** argv) { return kyv_bench::run_benchmarks(argc, argv); }

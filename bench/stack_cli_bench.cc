// `kyv stack ls` and `kyv stack ps shop` as a user runs them (a process
// start, one tool call over the daemon's socket, the rendering) against one
// kyv serve on the simulator holding 20 stacks, beside curl making the same
// tool call on the same socket from the same shell.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/main.h"
#include "support/run.h"
#include "support/serve.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;

constexpr int kStacks = 20;

struct Running {
  kyv_bench::Daemon d{"kyv-bench-stack-cli"};
  fs::path list_args, status_args;
  bool ok = d.error.empty();
  Running() {
    if (!ok) return;
    for (int i = 0; i < kStacks; ++i) {
      std::string name = i == 0 ? "shop" : fmt::format("stack{:02}", i);
      std::string compose =
          "services:\\n  web:\\n    image: base\\n    command: [\\\"sleep\\\", \\\"infinity\\\"]\\n"
          "  db:\\n    image: base\\n    command: [\\\"sleep\\\", \\\"infinity\\\"]\\n";
      std::string body = fmt::format(R"({{"name":"{}","compose":"{}","wait":false}})", name, compose);
      ok = ok && d.serve.call("stack_deploy", body).starts_with("HTTP/1.1 200");
    }
    list_args = d.serve.state / "list.json";
    status_args = d.serve.state / "status.json";
    std::ofstream(list_args) << "{}";
    std::ofstream(status_args) << R"({"name":"shop"})";
    ::setenv("KYV_SERVE_SOCKET", d.serve.socket().c_str(), 1);
    ::unsetenv("KYV_URL");
    ::unsetenv("KYV_ORG");
  }
};

Running& running() {
  static Running r;
  return r;
}

// 0: kyv stack ls, 1: kyv stack ps shop, 2: curl stack_list, 3: curl stack_status.
void BM_StackCli(benchmark::State& state) {
  Running& r = running();
  if (!r.ok) {
    state.SkipWithError("kyv serve did not start or a deploy failed");
    return;
  }
  const int which = static_cast<int>(state.range(0));
  std::vector<std::string> argv;
  std::string sock = r.d.serve.socket().string();
  switch (which) {
    case 0: argv = {KYV_BINARY, "stack", "ls"}; break;
    case 1: argv = {KYV_BINARY, "stack", "ps", "shop"}; break;
    case 2:
      argv = {"/usr/bin/curl", "-sf", "--unix-socket", sock, "-d", fmt::format("@{}", r.list_args.string()),
              "http://localhost/api/v1/tools/stack_list"};
      break;
    default:
      argv = {"/usr/bin/curl", "-sf", "--unix-socket", sock, "-d", fmt::format("@{}", r.status_args.string()),
              "http://localhost/api/v1/tools/stack_status"};
  }
  for (auto _ : state) {
    auto status = kyv_bench::run_quietly(argv);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      state.SkipWithError("the command failed");
      break;
    }
  }
}
BENCHMARK(BM_StackCli)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->ArgNames({"kyv_ls0_kyv_ps1_curl_list2_curl_status3"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

KYV_BENCH_MAIN()

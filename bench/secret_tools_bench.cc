// The org secret tools of kyv serve as a process on the simulator:
// secret_get and secret_set (a secret no stack binds) per second over the
// unix socket from 1 and 16 clients, beside guide on the same socket; and
// the wall time of org_create then org_delete.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/fd.h"
#include "support/main.h"
#include "support/serve.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;

// kyv serve with an org and one secret in it.
struct Running {
  kyv_bench::Daemon d{"kyv-bench-secret-tools"};
  bool ok = d.error.empty() && call("org_create", R"({"org":"bench"})").starts_with("HTTP/1.1 200") &&
            call("secret_set", R"({"org":"bench","name":"db","value":"cHc="})").starts_with("HTTP/1.1 200");
  std::string call(const std::string& tool, const std::string& body) const { return d.serve.call(tool, body); }
};

Running& running() {
  static Running r;
  return r;
}

// 0: guide, 1: secret_get, 2: secret_set.
void BM_Tool(benchmark::State& state) {
  Running& r = running();
  if (!r.ok) {
    state.SkipWithError("kyv serve did not start");
    return;
  }
  static std::atomic<int> n{0};
  const int which = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::string answer;
    if (which == 0) {
      answer = r.call("guide", R"({"topic":"safety"})");
    } else if (which == 1) {
      answer = r.call("secret_get", R"({"org":"bench","name":"db"})");
    } else {
      answer = r.call("secret_set", fmt::format(R"({{"org":"bench","name":"db","value":"{}"}})",
                                                n++ % 2 ? "cHc=" : "cHcy"));
    }
    if (!answer.starts_with("HTTP/1.1 200")) {
      state.SkipWithError("the call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Tool)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"guide0_get1_set2"})->Threads(1)->Threads(16)->UseRealTime();

void BM_OrgCreateThenDelete(benchmark::State& state) {
  Running& r = running();
  if (!r.ok) {
    state.SkipWithError("kyv serve did not start");
    return;
  }
  for (auto _ : state) {
    if (!r.call("org_create", R"({"org":"cycle"})").starts_with("HTTP/1.1 200") ||
        !r.call("org_delete", R"({"org":"cycle"})").starts_with("HTTP/1.1 200")) {
      state.SkipWithError("org_create or org_delete failed");
      break;
    }
  }
}
BENCHMARK(BM_OrgCreateThenDelete)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

KYV_BENCH_MAIN()

// The sandbox tools through kyv serve on the simulator: 1 GiB of standard
// output through sandbox_exec beside the exec client into the same guest
// (throughput, and the daemon's resident memory before and after), and
// sandbox_list over 1,000 instances beside curl of incusd's own listing.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/exec.h"
#include "support/main.h"
#include "support/run.h"
#include "support/sim.h"

// Measures a daemon run as a child process against a simulator, with the exec client and curl as
// its peers. The first benchmark to run builds one shared fixture: a temporary state directory,
// the daemon, a sandbox named box and a thousand plain instances. Each benchmark skips if that
// fixture failed, then times its calls and checks every answer for a mark that the work was done.
// Both listing benchmarks start one curl process per iteration, so that cost sits in both numbers.
extern char** environ;

namespace {

using kyv_bench::shell_quote;
using kyv_bench::capture;
using kyv_bench::rss_mib;

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Setup goes state directory, daemon, sandbox, instances, and an early return leaves ok false. The
// destructor's body runs before the members are destroyed, so the daemon is stopped while sim
// still exists.
struct Running {
  kyv_bench::Sim sim{"kyv-bench-sandbox"};
  fs::path state;
  // Stays -1 until the spawn. The destructor has to test it, since kill() with -1 signals every
  // process the user may signal.
  pid_t pid = -1;
  bool ok = false;

  fs::path socket() const { return state / "serve.sock"; }
  // A tool called over the daemon's socket with curl: its answer's body.
  std::pair<std::string, bool> tool(const std::string& name, const json& args) const {
    // With -f curl exits non-zero on a status of 400 or more, so an HTTP error is not taken for an
    // answer. The JSON is quoted as one shell word; name goes into the URL as it is.
    return capture(fmt::format("curl -sf --unix-socket {} -H 'Content-Type: application/json' --data-binary {} "
                           "http://localhost/api/v1/tools/{}",
                           shell_quote(socket().string()), shell_quote(args.dump()), name));
  }

  Running() {
    char tmpl[] = "/tmp/kyv-bench-sandbox-state-XXXXXX";
    state = ::mkdtemp(tmpl);
    if (!sim.ready()) return;
    std::vector<std::string> args = {KYV_BINARY, "serve", "--state-dir", state.string(), "--serve-socket",
                                     socket().string()};
    std::vector<std::string> env = {"INCUS_SOCKET=" + sim.socket().string(),
                                    "KYV_DNS_DIR=" + (state / "dns").string(),
                                    "KYV_SECRETS_CONFIG=" + (state / "secrets.toml").string(),
                                    "XDG_RUNTIME_DIR=" + state.string(), "HOME=" + state.string(),
                                    "PATH=/usr/bin:/bin"};
    pid = kyv_bench::spawn_with(std::move(args), std::move(env), {}, "/dev/null");
    if (pid < 0) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Readiness is found by polling: sandbox_list is tried every 20 ms until it answers. After 60
    // seconds the loop just ends, and the sandbox_create below settles ok.
    while (std::chrono::steady_clock::now() < deadline && !tool("sandbox_list", json::object()).second) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ok = tool("sandbox_create", {{"spec", {{"container_name", "box"}, {"image", "debian/12"}}}}).second;
    // The listing's instances, put in place directly (no operation each).
    for (int i = 0; ok && i < 1000; ++i) {
      // Names run from inst-0000 to inst-0999, and both listing benchmarks look for the last one.
      // The first refused request clears ok and ends the loop.
      json body = {{"name", fmt::format("inst-{:04}", i)},
                   {"project", "kyv-default"},
                   {"config", {{"user.kyv.owner", "mcp:bench"}, {"user.kyv.expires_at", "1900000000"}}}};
      ok = sim.request("POST", "/sim/instances", body.dump()).status < 300;
    }
  }
  ~Running() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::error_code ec;
    fs::remove_all(state, ec);
  }
};

Running& running() {
  // Built on the first call, ahead of that benchmark's timed loop, and kept until the process
  // exits. A failed start is not tried again.
  static Running r;
  return r;
}

// The byte count has to equal kGiB (1 << 30 = 1073741824): the client benchmark compares sizes
// with it, and both exec benchmarks compute throughput from it.
const std::vector<std::string> kGiBOut = {"sh", "-c", "head -c 1073741824 /dev/zero"};

void BM_ExecGiBThroughTheTool(benchmark::State& state) {
  Running& r = running();
  if (!r.ok) {
    state.SkipWithError("kyv serve or the sandbox did not start");
    return;
  }
  const double before = rss_mib(r.pid);
  for (auto _ : state) {
    auto [body, ok] = r.tool("sandbox_exec", {{"name", "box"}, {"argv", kGiBOut}});
    // Output this long is expected to come back cut, so a body without the truncated mark counts
    // as a failure. SkipWithError does not leave a range-for loop by itself, hence the break.
    if (!ok || body.find("\"truncated\":true") == std::string::npos) {
      state.SkipWithError("sandbox_exec failed");
      break;
    }
  }
  // Three iterations make 3 * 1073741824 = 3221225472 bytes, more than 32 bits signed can hold.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
  state.counters["rss_before_mib"] = before;
  state.counters["rss_after_mib"] = rss_mib(r.pid);
}
BENCHMARK(BM_ExecGiBThroughTheTool)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ExecGiBThroughTheClient(benchmark::State& state) {
  Running& r = running();
  if (!r.ok) {
    state.SkipWithError("kyv serve or the sandbox did not start");
    return;
  }
  kyv_core::client::Client c = r.sim.client().in_project("kyv-default");
  for (auto _ : state) {
    auto out = kyv_core::exec::run_captured(c, "box", kGiBOut, {}, {}, std::nullopt, kGiB + 1);
    if (out.stdout.size() != kGiB) {
      state.SkipWithError("the exec client lost output");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
}
BENCHMARK(BM_ExecGiBThroughTheClient)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ListThroughTheTool(benchmark::State& state) {
  Running& r = running();
  if (!r.ok) {
    state.SkipWithError("kyv serve or the sandbox did not start");
    return;
  }
  for (auto _ : state) {
    auto [body, ok] = r.tool("sandbox_list", json::object());
    if (!ok || body.find("inst-0999") == std::string::npos) {
      state.SkipWithError("sandbox_list failed");
      break;
    }
  }
}
BENCHMARK(BM_ListThroughTheTool)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_ListThroughCurl(benchmark::State& state) {
  Running& r = running();
  if (!r.ok) {
    state.SkipWithError("kyv serve or the sandbox did not start");
    return;
  }
  // Built once, outside the timed loop. recursion=1 asks for whole instance objects instead of a
  // list of their URLs.
  const std::string cmd =
      fmt::format("curl -sf --unix-socket {} 'http://incus/1.0/instances?recursion=1&project=kyv-default'",
                  shell_quote(r.sim.socket().string()));
  for (auto _ : state) {
    auto [body, ok] = capture(cmd);
    if (!ok || body.find("inst-0999") == std::string::npos) {
      state.SkipWithError("incusd's listing failed");
      break;
    }
  }
}
BENCHMARK(BM_ListThroughCurl)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

KYV_BENCH_MAIN()

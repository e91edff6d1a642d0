// The dashboard's views on the simulator with 20 deployed stacks (one
// service, two replicas each) and 300 placed sandboxes across two orgs:
// `overview` over kyv serve's socket beside `curl --unix-socket` of the
// simulator's own listing of every instance (the request the in-memory view
// avoids; the simulator's log is checked to hold no request made during the
// overview calls). Then the log window of 20 replica texts of 5000 stamped
// journal lines with a since and a tail of 200, beside awk for the time cut
// piped to `tail -n 200` per text.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_daemon/kube.h"
#include "support/main.h"
#include "support/serve.h"
#include "support/sim.h"

namespace {

using kyv_bench::shell_quote;
using kyv_bench::capture;

namespace fs = std::filesystem;
using nlohmann::json;

// The settle check in Running compares these two counts with the sizes of the lists in the
// overview answer, so they set both what is created and what the benchmarks wait for.
constexpr int kStacks = 20;
constexpr int kSandboxes = 300;

// The length is counted in bytes from the body itself, so the body "{}" is announced as 2. As the
// request asks for the connection to be closed, each call dials a new one.
std::string post(const std::string& tool, const std::string& body) {
  return fmt::format(
      "POST /api/v1/tools/{} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: "
      "{}\r\nConnection: close\r\n\r\n{}",
      tool, body.size(), body);
}

// The simulator is declared before the daemon, so it is built first and destroyed last. Each early
// return in the constructor leaves ok false, which both benchmarks test before measuring; the
// destructor still runs then and removes the state directory.
struct Running {
  kyv_bench::Sim sim{"kyv-bench-views"};
  kyv_bench::Serve serve;
  bool ok = false;

  Running() {
    char tmpl[] = "/tmp/kyv-bench-views-state-XXXXXX";
    serve.state = ::mkdtemp(tmpl);
    if (!sim.ready()) return;
    sim.request("POST", "/sim/images", R"({"aliases": ["base"], "type": "container"})");
    for (const char* org : {"acme", "beta"}) {
      sim.request("POST", "/1.0/projects", json{{"name", fmt::format("kyv-{}", org)}, {"config", json::object()}}.dump());
    }
    for (int i = 0; i < kSandboxes; ++i) {
      // Odd numbers go to kyv-acme and even ones to kyv-beta, so sb-0 is in kyv-beta, sb-1 in
      // kyv-acme, and each project holds 150. Both projects are requested above, before any
      // instance names them.
      json inst = {{"name", fmt::format("sb-{}", i)},
                   {"project", i % 2 ? "kyv-acme" : "kyv-beta"},
                   {"type", "container"},
                   {"status", "Running"},
                   {"config", {{"user.kyv.owner", "bench"}}}};
      sim.request("POST", "/sim/instances", inst.dump());
    }
    if (!serve.start(sim)) return;
    const std::string compose =
        "services:\n  app:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n    deploy:\n      replicas: 2\n";
    for (int i = 0; i < kStacks; ++i) {
      json args = {{"name", fmt::format("s{}", i)}, {"compose", compose}};
      auto answer = kyv_bench::round_trip(kyv_bench::dial_unix(serve.socket()), post("stack_deploy", args.dump()));
      if (!answer.starts_with("HTTP/1.1 200")) {
        std::fprintf(stderr, "stack_deploy: %s\n", answer.substr(0, 400).c_str());
        return;
      }
    }
    // Settled, and sampled by the metrics thread at least once.
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < until) {
      auto answer = kyv_bench::round_trip(kyv_bench::dial_unix(serve.socket()), post("overview", "{}"));
      auto body = answer.find("\r\n\r\n");
      // Parsing with exceptions off turns an empty or broken body into a discarded value. That is
      // not an object, so result stays null and the loop polls again.
      json j = json::parse(body == std::string::npos ? "" : answer.substr(body + 4), nullptr, false);
      const json* result = j.is_object() && j.contains("result") ? &j["result"] : nullptr;
      bool settled = result && (*result)["stacks"].size() == kStacks && (*result)["sandboxes"].size() == kSandboxes;
      if (settled) {
        // One stack without a true "converged" keeps the loop waiting. The size test before it
        // means an empty list can't pass as settled.
        for (const auto& s : (*result)["stacks"]) settled = settled && s.value("converged", false);
      }
      if (settled) {
        ok = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (!ok) std::fprintf(stderr, "the stacks did not settle or the sandboxes were not sampled\n");
  }
  ~Running() {
    // The daemon is stopped before its state directory is deleted under it. The error_code form
    // keeps a failed delete from throwing out of the destructor.
    serve.stop();
    std::error_code ec;
    fs::remove_all(serve.state, ec);
  }
};

// Built on first use and shared by both benchmarks, so the deployment and the wait of up to five
// minutes happen once, and not at all when only the log benchmarks are selected.
Running& running() {
  static Running r;
  return r;
}

void BM_OverviewOverTheSocket(benchmark::State& state) {
  auto& r = running();
  if (!r.ok) {
    // This message is not registered through skip_not_here, so a missing simulator or daemon makes
    // the whole run exit non-zero.
    state.SkipWithError("no simulator or kyv serve");
    return;
  }
  const std::string request = post("overview", "{}");
  // The result is dropped on purpose: the count after the loop relies on this call emptying the
  // log of setup requests.
  r.sim.take_log();
  for (auto _ : state) {
    auto answer = kyv_bench::round_trip(kyv_bench::dial_unix(r.serve.socket()), request);
    if (!answer.starts_with("HTTP/1.1 200")) state.SkipWithError("overview failed");
    benchmark::DoNotOptimize(answer);
  }
  // The workers and the metrics thread talk to the simulator on their own;
  // an overview that asked incusd would show as a full listing.
  std::size_t listings = 0;
  for (const auto& e : r.sim.take_log()) {
    if (e.value("path", "").starts_with("/1.0/instances?recursion=2")) ++listings;
  }
  state.counters["incusd_full_listings"] = static_cast<double>(listings);
}
// The work happens in the daemon's process, so wall time is reported; this process's CPU time
// would miss it.
BENCHMARK(BM_OverviewOverTheSocket)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlOfTheSimulatorsListing(benchmark::State& state) {
  auto& r = running();
  if (!r.ok) {
    state.SkipWithError("no simulator or kyv serve");
    return;
  }
  // With -f an HTTP error status becomes a failed exit. The quotes around the URL keep the shell
  // from acting on its ? and &.
  const std::string cmd = fmt::format(
      "curl -sf --unix-socket {} 'http://incus/1.0/instances?recursion=2&all-projects=true' -o /dev/null",
      shell_quote(r.sim.socket().string()));
  for (auto _ : state) {
    if (!capture(cmd).second) state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_CurlOfTheSimulatorsListing)->Unit(benchmark::kMillisecond)->UseRealTime();

// 20 texts of 5000 journal lines one second apart, ending now.
struct Texts {
  std::map<std::string, std::string> logs;
  // BM_AwkThenTail spells the same window as 30 * 60 seconds, so the two must change together.
  std::string since = "30m";
  fs::path dir;
  Texts() {
    char tmpl[] = "/tmp/kyv-bench-window-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::time_t now = std::time(nullptr);
    for (int r = 0; r < 20; ++r) {
      std::string text;
      for (int i = 0; i < 5000; ++i) {
        std::time_t at = now - (5000 - i);
        std::tm tm{};
        ::gmtime_r(&at, &tm);
        char stamp[64];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S+0000", &tm);
        text += fmt::format("{} host app[{}]: request {} served in {}ms\n", stamp, 100 + r, i, i % 97);
      }
      std::string name = fmt::format("s{}-app-1", r);
      // The temporary stream is closed at the end of this statement, so the file is complete, and
      // the text is written before the next line moves it away.
      std::ofstream(dir / name) << text;
      logs.emplace(name, std::move(text));
    }
  }
  ~Texts() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Texts& texts() {
  static Texts t;
  return t;
}

void BM_WindowLogs(benchmark::State& state) {
  auto& t = texts();
  auto cutoff = kyv_daemon::daemon::kube::look::since_cutoff(t.since);
  for (auto _ : state) {
    // Each iteration windows a fresh copy, so it starts from the full texts; the copying is part
    // of the measured time.
    auto logs = t.logs;
    kyv_daemon::daemon::kube::look::window_logs(logs, cutoff, 200);
    benchmark::DoNotOptimize(logs);
  }
}
BENCHMARK(BM_WindowLogs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AwkThenTail(benchmark::State& state) {
  auto& t = texts();
  std::time_t from = std::time(nullptr) - 30 * 60;
  std::tm tm{};
  ::gmtime_r(&from, &tm);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S+0000", &tm);
  std::string cmd;
  for (const auto& [name, _] : t.logs) {
    // The stamps are fixed-width UTC text, so awk's string comparison of the first field follows
    // time order. The 20 pipelines run one after another in a single command.
    cmd += fmt::format("awk -v c={} '$1 >= c' {} | tail -n 200 >/dev/null; ", stamp,
                       shell_quote((t.dir / name).string()));
  }
  for (auto _ : state) {
    if (!capture(cmd).second) state.SkipWithError("awk failed");
  }
}
BENCHMARK(BM_AwkThenTail)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

KYV_BENCH_MAIN()

// One pass of the workspaces' upkeep over 50 running workspaces in 5 orgs on
// the simulator, with nothing to deliver and with one workspace restarted
// (one delivery), beside curl reading the same 50 instance states one after
// another on one connection: the least such a pass must ask of incusd.
// The counters give incusd's requests per pass from the simulator's log.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_core/secrets.h"
#include "kyv_daemon/workspaces.h"
#include "support/main.h"
#include "support/run.h"
#include "support/sim.h"

namespace {

namespace wsd = kyv_daemon::daemon::workspaces;
using nlohmann::json;

constexpr int kOrgs = 5;
constexpr int kPerOrg = 10;

struct World {
  kyv_bench::Sim sim{"kyv-upkeep-bench"};
  std::filesystem::path root;
  std::shared_ptr<wsd::Workspaces> ws;
  std::vector<std::pair<std::string, std::string>> instances;  // (project, name)
  bool ok = false;

  World() {
    if (!sim.ready()) return;
    root = sim.dir() / "kyv";
    wsd::Workspaces::Options o;
    o.root = root;
    o.client = sim.client();
    o.secrets = kyv_core::secrets::Secrets::open(root, {}, {}).store;
    ws = wsd::Workspaces::make(std::move(o));
    for (int i = 0; i < kOrgs; ++i) {
      const auto org = kyv_core::org::OrgId::parse(fmt::format("org{}", i));
      const std::string project = "kyv-" + org.str();
      if (sim.request("POST", "/1.0/projects", json{{"name", project}, {"config", json::object()}}.dump()).status >=
          300) {
        return;
      }
      for (int j = 0; j < kPerOrg; ++j) {
        const std::string name = fmt::format("ws{}", j);
        json inst = {{"name", name},
                     {"project", project},
                     {"type", "container"},
                     {"status", "Running"},
                     {"config", {{"user.kyv.workspace", "true"}}}};
        if (sim.request("POST", "/sim/instances", inst.dump()).status >= 300) return;
        kyv_daemon::workspace::Workspace w;
        w.name = name;
        w.id = fmt::format("{:016x}", i * kPerOrg + j);
        w.image = "dev-base";
        w.user = "root";
        w.home_size = "20GiB";
        w.created_by = "local";
        ws->mint(org, w);
        ws->store().put(org, w);
        instances.emplace_back(project, name);
      }
    }
    ws->start({}, false);
    ws->upkeep_pass();  // everything delivered once
    ok = true;
  }
  ~World() {
    if (ws) ws->shutdown(std::chrono::seconds(10));
  }
  // incusd's requests since the last call (the /sim/ routes left out).
  std::size_t requests() const {
    std::size_t n = 0;
    for (const auto& r : sim.take_log()) {
      if (r.value("path", "").starts_with("/1.0")) ++n;
    }
    return n;
  }
  void restart(const std::string& project, const std::string& name) const {
    auto r = sim.request("PUT", fmt::format("/1.0/instances/{}/state?project={}", name, project),
                         R"({"action":"restart","timeout":30,"force":true})");
    auto j = json::parse(r.body, nullptr, false);
    if (j.is_object() && j.contains("operation")) {
      sim.request("GET", j["operation"].get<std::string>() + "/wait?timeout=60");
    }
  }
};

World& world() {
  static World w;
  return w;
}

void report(benchmark::State& state, std::size_t requests) {
  state.counters["incusd_requests"] =
      benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
}

// One pass, nothing to deliver.
void BM_UpkeepPass(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) {
    state.SkipWithError("the simulator or the workspaces did not come up");
    return;
  }
  w.ws->upkeep_pass();
  w.requests();
  for (auto _ : state) w.ws->upkeep_pass();
  report(state, w.requests());
}
BENCHMARK(BM_UpkeepPass)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 50 state reads, one after another on one connection.
void BM_CurlStates(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) {
    state.SkipWithError("the simulator did not come up");
    return;
  }
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--unix-socket", w.sim.socket().string()};
  for (const auto& [project, name] : w.instances) {
    argv.push_back(fmt::format("http://incus/1.0/instances/{}/state?project={}", name, project));
  }
  w.requests();
  for (auto _ : state) {
    auto rc = kyv_bench::run_quietly(argv);
    if (!rc || *rc != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  report(state, w.requests());
}
BENCHMARK(BM_CurlStates)->Unit(benchmark::kMillisecond)->UseRealTime();

// One pass after one workspace was restarted: its credentials written again.
void BM_UpkeepPassOneRestarted(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) {
    state.SkipWithError("the simulator or the workspaces did not come up");
    return;
  }
  const auto& [project, name] = w.instances.front();
  std::size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.restart(project, name);
    w.requests();
    state.ResumeTiming();
    w.ws->upkeep_pass();
    state.PauseTiming();
    requests += w.requests();
    state.ResumeTiming();
  }
  report(state, requests);
}
BENCHMARK(BM_UpkeepPassOneRestarted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

KYV_BENCH_MAIN()

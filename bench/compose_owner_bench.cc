// The DNS scope the controller asks for each compose stack, for an org with
// 200 projects, 400 environments and 400 owned compose stacks: with the
// owners cache warm, beside the same answers built from the project files
// on every call (the cache dropped before each). No outside program answers
// these questions, so there is no peer; the counters report the project
// files read per call (none on the warm path) and the warm/cold ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/app.h"
#include "kyv_apps/apps.h"
#include "kyv_core/secrets.h"
#include "kyv_core/secrets/age.h"
#include "kyv_core/secrets/keys.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/store.h"
#include "support/main.h"

namespace {

namespace fs = std::filesystem;
using kyv_apps::apps::Apps;
using kyv_core::org::OrgId;
using nlohmann::json;

constexpr int kProjects = 200;
constexpr int kEnvsPerProject = 2;

// One org's projects and compose stacks on a controller that reaches no
// incusd: the scope function reads only the project files and the
// controller's definitions.
struct World {
  fs::path dir;
  OrgId org = OrgId::default_org();
  std::optional<kyv_core::stack::controller::Controller> controller;
  std::optional<Apps> apps;
  kyv_core::stack::controller::dns::ScopeFn scope;
  std::vector<std::string> stacks;

  World() {
    char tmpl[] = "/tmp/kyv-compose-owner-XXXXXX";
    dir = ::mkdtemp(tmpl);
    kyv_core::secrets::keys::KeySources ks;
    ks.key = kyv_core::secrets::age::Identity::generate().str();
    fs::create_directories(dir / "secrets");
    auto secrets = std::make_shared<kyv_core::secrets::Secrets>(
        kyv_core::secrets::Secrets::open_or_create(dir / "secrets", ks, {}));
    controller.emplace(kyv_core::stack::controller::Controller::start_with(
        {}, kyv_core::stack::Store::open(dir / "stacks"), std::chrono::hours(1), secrets, nullptr));
    fs::create_directories(dir / "state");
    apps.emplace(Apps::bare(dir / "state", {}, *controller, secrets));
    for (int p = 0; p < kProjects; ++p) {
      kyv_apps::app::Project project;
      project.name = fmt::format("proj{}", p);
      project.created_at = 1;
      for (int e = 0; e < kEnvsPerProject; ++e) {
        const std::string env = e == 0 ? "production" : "staging";
        project.environments.push_back(env);
        const std::string stack = fmt::format("{}-{}-db", project.name, env);
        project.compose.push_back({stack, env, 1700000000 + p * 10 + e});
        // Two services, one a look-alike of a name in a sibling stack, so
        // the contest has work to do.
        json svcs = {{"db", {{"image", "postgres"}}}, {fmt::format("cache{}", e), {{"image", "redis"}}}};
        json def = {{"name", stack},      {"org", org.str()},   {"file", {{"services", svcs}}},
                    {"base_dir", "/srv"}, {"deployed_at", 1}};
        controller->apply(
            std::make_shared<const kyv_core::stack::StackDef>(kyv_core::stack::StackDef::from_json_value(def)));
        stacks.push_back(stack);
      }
      apps->save_project(org, project);
    }
    scope = apps->scope_fn();
  }
  ~World() {
    apps->shutdown(std::chrono::seconds(30));
    controller->shutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::uint64_t reads() const { return apps->inner()->project_reads.load(); }
};

World& world() {
  static World w;
  return w;
}

double g_warm = 0, g_cold = 0;

void run(benchmark::State& state, bool warm) {
  World& w = world();
  std::size_t i = 0;
  benchmark::IterationCount scoped = 0;
  if (warm) w.scope(w.org, w.stacks[0]);  // fill the cache once
  const std::uint64_t before = w.reads();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!warm) w.apps->invalidate_owners(w.org);
    auto s = w.scope(w.org, w.stacks[i++ % w.stacks.size()]);
    if (s) ++scoped;
    benchmark::DoNotOptimize(s);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double calls = static_cast<double>(state.iterations());
  if (scoped != state.iterations()) state.SkipWithError("a stack had no scope");
  state.SetItemsProcessed(state.iterations());
  state.counters["file_reads_per_call"] = static_cast<double>(w.reads() - before) / calls;
  (warm ? g_warm : g_cold) = calls / secs;
}

void BM_ScopeWarmCache(benchmark::State& state) { run(state, true); }
void BM_ScopeFromProjectFiles(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_ScopeWarmCache)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_ScopeFromProjectFiles)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  const int failed = kyv_bench::run_benchmarks(argc, argv);
  if (g_warm > 0 && g_cold > 0) {
    std::printf("scope calls/s: warm %.0f, from the project files %.0f, ratio %.1fx (target at least 50x)\n", g_warm,
                g_cold, g_warm / g_cold);
  }
  return failed;
}

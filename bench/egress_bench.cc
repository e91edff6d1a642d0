// Sandboxes with an egress policy and secrets against the simulated incusd,
// beside the same sandboxes without one: planning and converging 20 new
// ones (requests, wall time and the share spent making CAs), then
// re-applying them unchanged (requests, and the network writes, which must
// be none).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/egress.h"
#include "kyv_core/egress/ca.h"
#include "kyv_core/egress/plumb.h"
#include "kyv_core/plan/desired.h"
#include "kyv_core/process.h"
#include "kyv_core/sandbox/converge.h"
#include "kyv_core/sandbox/host_facts.h"
#include "support/main.h"
#include "support/sim.h"

namespace {

using kyv_core::client::Client;
namespace sandbox = kyv_core::sandbox;
namespace plan = kyv_core::plan;
namespace egress = kyv_core::egress;

// Summed by the timed hook in `sim()` and zeroed by `converge_new` before its loop, so after that
// loop it holds the CA time of all its iterations together. `reapply` neither resets nor reads it.
std::atomic<std::int64_t> g_ca_ns{0};

// The simulated incusd with the image "base"; the engine's runtime files
// and the CAs go under its directory. The egress hooks are the real ones,
// with the CA step timed.
const kyv_bench::Sim& sim() {
  static kyv_bench::Sim s("kyv-bench-egress");
  // A static initialiser, so the setup below runs once however often `sim()` is called. Its result
  // is not used: when the simulator did not start, the image is left out, and the benchmarks find
  // out for themselves through `ready()`.
  static const bool seeded = [] {
    ::setenv("XDG_RUNTIME_DIR", s.dir().c_str(), 1);
    // Set before a hook can run, so that the first CA made already lands under the simulator's
    // directory.
    egress::ca::set_state_dir(s.dir() / "state-root");
    egress::register_hooks();
    // Set after `register_hooks`, so that the timed steps are the last ones given.
    sandbox::set_egress_steps(sandbox::EgressSteps{
        [](const Client& c, const egress::plumb::Plumbing& p, const sandbox::Progress& progress) {
          const auto t0 = std::chrono::steady_clock::now();
          // Only a policy with secrets has its CA made here. The clock stops before `prepare`, so
          // the time of the network plumbing stays out of `g_ca_ns`.
          if (!p.policy.secrets.empty()) egress::ca::Ca::ensure(p.network);
          g_ca_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
                         .count();
          egress::plumb::prepare(c, p, progress);
        },
        egress::after_ready,
        [](const Client& c, std::string_view name) { egress::plumb::teardown(c, name); }});
    if (!s.ready()) return false;
    nlohmann::json image{{"aliases", {"base"}}, {"type", "container"}};
    s.request("POST", "/sim/images", image.dump());
    return true;
  }();
  (void)seeded;
  return s;
}

plan::Desired desired_for(const std::string& name, bool with_egress) {
  kyv_core::spec::SandboxSpec spec;
  spec.container_name = name;
  spec.image = "base";
  spec.cpus = "2";
  if (with_egress) {
    // One plain host, one wildcard with its own port, and a secret bound to the plain host. The
    // secret is what makes the hook in `sim()` call `Ca::ensure`; without it the CA share would be
    // close to nothing.
    spec.egress = egress::policy::EgressSpec{
        {"api.example.test", "*.example.org:8443"},
        {egress::policy::EgressSecretSpec::parse("TOKEN@api.example.test")},
        false};
  }
  // Read once, on the first call, and shared by every later one, so both kinds of sandbox are
  // resolved against the same facts.
  static const plan::HostFacts facts = sandbox::host_facts(sim().client());
  return plan::resolve(spec, {}, facts, "/");
}

// Counts the log entries under /1.0/networks whose method is not GET: a PUT to /1.0/networks/x
// adds one, a GET of the same path adds none.
std::size_t network_writes(const nlohmann::json& log) {
  std::size_t n = 0;
  for (const auto& r : log) {
    const std::string m = r.value("method", "");
    if (m != "GET" && r.value("path", "").starts_with("/1.0/networks")) ++n;
  }
  return n;
}

void converge_new(benchmark::State& state, bool with_egress) {
  kyv_core::process::init();
  if (!sim().ready()) return state.SkipWithError("the simulated incusd did not start");
  if (::geteuid() != 0) return kyv_bench::skip_not_here(state, "the simulator's bridges need root");
  const Client& c = sim().client();
  const std::string prefix = with_egress ? "eg" : "plain";
  int round = 0;
  // The log is taken and dropped, so that the requests made while seeding, or by an earlier
  // benchmark, are not counted below.
  sim().take_log().size();
  g_ca_ns = 0;
  std::int64_t wall_ns = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
      // Round and index are both in the name (eg-0-0 up to eg-2-19 over three iterations), so each
      // call meets a sandbox that does not exist yet. A repeated name would measure a re-apply
      // instead.
      benchmark::DoNotOptimize(
          sandbox::ensure(c, desired_for(fmt::format("{}-{}-{}", prefix, round, i), with_egress), {}, {}));
    }
    wall_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    ++round;
  }
  // With three iterations this is 60, the divisor for both per-sandbox figures.
  const double sandboxes = 20.0 * static_cast<double>(state.iterations());
  state.counters["requests_per_sandbox"] = static_cast<double>(sim().take_log().size()) / sandboxes;
  state.counters["ms_per_sandbox"] = static_cast<double>(wall_ns) / 1e6 / sandboxes;
  // A fraction of the wall time: 300 ms of CA work in 1.5 s gives 0.2. The test keeps a zero wall
  // time from being divided by.
  state.counters["ca_share"] = wall_ns > 0 ? static_cast<double>(g_ca_ns.load()) / static_cast<double>(wall_ns) : 0;
}

void BM_Converge20NewWithEgress(benchmark::State& state) { converge_new(state, true); }
void BM_Converge20NewWithoutEgress(benchmark::State& state) { converge_new(state, false); }
// The count is fixed because each iteration leaves 20 more sandboxes in the simulator, which a
// count chosen by the library would let grow without a known bound.
BENCHMARK(BM_Converge20NewWithEgress)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Converge20NewWithoutEgress)->Unit(benchmark::kMillisecond)->Iterations(3);

void reapply(benchmark::State& state, bool with_egress) {
  kyv_core::process::init();
  if (!sim().ready()) return state.SkipWithError("the simulated incusd did not start");
  if (::geteuid() != 0) return kyv_bench::skip_not_here(state, "the simulator's bridges need root");
  const Client& c = sim().client();
  std::vector<plan::Desired> all;
  for (int i = 0; i < 20; ++i) {
    // The resolved states are kept and handed to `ensure` again in the loop, so nothing differs
    // between the first apply and the later ones, and resolving is not timed.
    all.push_back(desired_for(fmt::format("{}-steady-{}", with_egress ? "eg" : "plain", i), with_egress));
    sandbox::ensure(c, all.back(), {}, {});
  }
  // Emptied after the first apply, whose creating requests would otherwise be counted as re-apply
  // work.
  sim().take_log().size();
  for (auto _ : state) {
    for (const auto& d : all) benchmark::DoNotOptimize(sandbox::ensure(c, d, {}, {}));
  }
  const auto log = sim().take_log();
  const double sandboxes = 20.0 * static_cast<double>(state.iterations());
  state.counters["requests_per_sandbox"] = static_cast<double>(log.size()) / sandboxes;
  // A plain total, not a share per sandbox, so that even one write in all the iterations shows.
  state.counters["network_writes"] = static_cast<double>(network_writes(log));
}

void BM_Reapply20WithEgress(benchmark::State& state) { reapply(state, true); }
void BM_Reapply20WithoutEgress(benchmark::State& state) { reapply(state, false); }
BENCHMARK(BM_Reapply20WithEgress)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Reapply20WithoutEgress)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

KYV_BENCH_MAIN()

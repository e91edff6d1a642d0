// Planning one sandbox with 50 devices (disks, ports, nics) against the
// instance incusd reports: converged (no step), every device renamed (the
// search for matching devices under other names), and a new instance.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "kyv_core/plan/diff.h"
#include "support/main.h"

namespace {

using namespace kyv_core::plan;

// Times diff on fixed input that each benchmark builds before its loop, so only the planning is
// measured. desired50 makes the wanted sandbox, and actual_of turns it into the instance as it
// would be reported, with the device names kept or changed. The benchmark for a new instance
// passes no actual state at all.
Desired desired50() {
  Desired d;
  d.name = "bench";
  d.image = ImageSource::parse("images:debian/12");
  d.pool = "default";
  d.profiles = {"default"};
  for (int i = 0; i < 40; ++i) d.config[fmt::format("environment.VAR_{}", i)] = fmt::format("value-{}", i);
  d.devices["root"] = {{{"type", "disk"}, {"path", "/"}, {"pool", "default"}}, std::nullopt};
  for (int i = 0; i < 20; ++i)
    d.devices[fmt::format("disk-{}", i)] = {{{"type", "disk"},
                                             {"path", fmt::format("/srv/d{}", i)},
                                             {"pool", "default"},
                                             {"source", fmt::format("v{}", i)}},
                                            std::nullopt};
  // Listen ports are 20 apart, from 8000 for port-0 to 8380 for port-19, so no two devices share
  // one.
  for (int i = 0; i < 20; ++i)
    d.devices[fmt::format("port-{}", i)] = {{{"type", "proxy"},
                                             {"bind", "host"},
                                             {"listen", fmt::format("tcp:127.0.0.1:{}", 8000 + i * 20)},
                                             {"connect", fmt::format("tcp:127.0.0.1:{}", 80 + i)}},
                                            static_cast<std::uint16_t>(10)};
  // Nine nics bring the total to 50: 1 root + 20 disks + 20 ports + 9 nics. Change one count and
  // another has to make up for it.
  for (int i = 0; i < 9; ++i)
    d.devices[fmt::format("nic-{}", i)] = {{{"type", "nic"}, {"network", fmt::format("br{}", i)}}, std::nullopt};
  // One entry per data disk, with the same name and path as the device above.
  for (int i = 0; i < 20; ++i)
    d.owners.push_back(OwnerFixup{fmt::format("disk-{}", i), fmt::format("/srv/d{}", i), "1000", "0750", std::nullopt});
  return d;
}

// Copies profiles, config and device properties from `d`, so nothing in them differs. With
// `renamed`, disk-0 becomes old-disk-0 with equal properties, and only root keeps its name.
Actual actual_of(const Desired& d, bool renamed) {
  Actual a;
  a.status = "Running";
  a.type = "container";
  a.profiles = d.profiles;
  a.config = d.config;
  for (const auto& [name, dev] : d.devices) a.devices[renamed && name != "root" ? "old-" + name : name] = dev.props;
  return a;
}

void BM_DiffConverged(benchmark::State& state) {
  const Desired d = desired50();
  const Actual a = actual_of(d, false);
  for (auto _ : state) benchmark::DoNotOptimize(diff(d, a, {}, true));
}
BENCHMARK(BM_DiffConverged);

void BM_DiffRenamed(benchmark::State& state) {
  const Desired d = desired50();
  const Actual a = actual_of(d, true);
  for (auto _ : state) benchmark::DoNotOptimize(diff(d, a, {}, true));
}
BENCHMARK(BM_DiffRenamed);

void BM_DiffNewInstance(benchmark::State& state) {
  const Desired d = desired50();
  // nullopt stands for an instance that does not exist yet.
  for (auto _ : state) benchmark::DoNotOptimize(diff(d, std::nullopt, {}, false));
}
BENCHMARK(BM_DiffNewInstance);

}  // namespace

KYV_BENCH_MAIN()

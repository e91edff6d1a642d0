// The stack model's costs: a service revision and a change list for a
// typical and a large service, loading 1,000 stored stacks, and saving a
// definition beside the floor of any durable replace in the same
// directory (write, fsync, rename, directory fsync of the same bytes).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/stack/changes.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/store.h"
#include "support/main.h"

namespace {

namespace fs = std::filesystem;
using kyv_core::stack::StackDef;
using nlohmann::json;

// A typical service: image, a few variables, two secrets, two ports, two
// mounts. A large one: 200 variables, 40 mounts, 20 secrets, 50 labels.
json service(bool large) {
  int vars = large ? 200 : 6, mounts = large ? 40 : 2, secrets = large ? 20 : 2, labels = large ? 50 : 2;
  json env = json::object();
  for (int i = 0; i < vars; ++i) env[fmt::format("VAR_{}", i)] = fmt::format("value-{}-with-some-length", i);
  json vols = json::array();
  for (int i = 0; i < mounts; ++i) vols.push_back(fmt::format("data{}:/srv/data{}", i, i));
  json refs = json::array();
  for (int i = 0; i < secrets; ++i) refs.push_back(fmt::format("s{}", i));
  json lab = json::object();
  for (int i = 0; i < labels; ++i) lab[fmt::format("team.label{}", i)] = "x";
  return {{"image", "docker:library/nginx:1.27"},
          {"environment", env},
          {"volumes", vols},
          {"secrets", refs},
          {"labels", lab},
          {"ports", json::array({"8080:80", "8443:443"})},
          {"deploy", {{"replicas", 3}, {"update_config", {{"parallelism", 1}, {"order", "start-first"}}}}},
          {"healthcheck", {{"test", json::array({"CMD", "curl", "-f", "http://localhost/"})}, {"interval", "10s"}}}};
}

StackDef stack_of(bool large, const std::string& name = "shop") {
  int secrets = large ? 20 : 2, mounts = large ? 40 : 2;
  json top = json::object();
  json bound = json::object();
  for (int i = 0; i < secrets; ++i) {
    top[fmt::format("s{}", i)] = {{"file", "./s"}};
    bound[fmt::format("s{}", i)] = {{"name", fmt::format("{}_s{}", name, i)}, {"driver", "local"}, {"version", 3}};
  }
  json vols = json::object();
  for (int i = 0; i < mounts; ++i) vols[fmt::format("data{}", i)] = json::object();
  return StackDef::from_json_value(
      {{"name", name},
       {"file", {{"services", {{"web", service(large)}}}, {"secrets", top}, {"volumes", vols}}},
       {"base_dir", "/srv/" + name},
       {"deployed_at", 1700000000},
       {"deployed_by", "ann"},
       {"secrets", bound}});
}

void BM_Revision(benchmark::State& state) {
  const StackDef d = stack_of(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(d.revision("web"));
}
BENCHMARK(BM_Revision)->ArgName("large")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Diff(benchmark::State& state) {
  const StackDef current = stack_of(state.range(0) != 0);
  StackDef next = current;
  next.force["web"] = 1;
  for (auto _ : state) benchmark::DoNotOptimize(kyv_core::stack::changes::diff(&current, next));
}
BENCHMARK(BM_Diff)->ArgName("large")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

struct TmpDir {
  fs::path dir;
  TmpDir() {
    // Beside the state a daemon would keep, not on a tmpfs.
    const char* base = std::getenv("KYV_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/var/tmp") + "/kyv-stack-bench-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
  }
  ~TmpDir() { fs::remove_all(dir); }
};

void BM_LoadAll1000(benchmark::State& state) {
  TmpDir tmp;
  auto store = kyv_core::stack::Store::open(tmp.dir);
  for (int i = 0; i < 1000; ++i) store.save(stack_of(false, fmt::format("s{}", i)));
  for (auto _ : state) benchmark::DoNotOptimize(store.load_all([](const std::string&) {}));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_LoadAll1000)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state) {
  TmpDir tmp;
  auto store = kyv_core::stack::Store::open(tmp.dir);
  const StackDef d = stack_of(false);
  for (auto _ : state) store.save(d);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Save)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same bytes through the bare system calls, in the same kind of
// directory: what any durable atomic replace costs.
void BM_FsyncFloor(benchmark::State& state) {
  TmpDir tmp;
  auto store = kyv_core::stack::Store::open(tmp.dir);
  const std::string bytes = stack_of(false).to_json_pretty();
  const fs::path dir = tmp.dir / "stacks";
  const fs::path target = dir / "shop.json", part = dir / "shop.json.tmp";
  for (auto _ : state) {
    int f = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(f, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) state.SkipWithError("write");
    ::fsync(f);
    ::close(f);
    ::rename(part.c_str(), target.c_str());
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(d);
    ::close(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FsyncFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

KYV_BENCH_MAIN()

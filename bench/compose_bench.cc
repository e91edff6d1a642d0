// Loading a generated compose project of 500 services with an override file
// and a 1,000-line .env, from files, through the whole pipeline (trees,
// typed record reads, project checks). Reports loads per second and the
// process's peak resident memory.
//
// For a side-by-side figure, BM_DockerComposeConfig runs `docker-compose
// config` (when it is on PATH) on an equivalent docker-style project and
// reports its time and the peak resident memory of its processes.
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/compose.h"
#include "kyv_core/compose/up.h"
#include "kyv_core/error.h"
#include "kyv_core/process.h"
#include "kyv_core/record/yaml.h"
#include "support/main.h"
#include "support/run.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
namespace compose = kyv_core::compose;

constexpr int kServices = 500;
constexpr int kEnvLines = 1000;

// The same project for kyv or, with `docker`, in docker compose's own
// spelling: images without a remote, a dotenv without `export` and without
// the `version` key (docker compose then reads the compose specification,
// which has `depends_on` conditions).
struct Project {
  fs::path dir;
  explicit Project(bool docker = false) {
    char tmpl[] = "/tmp/kyv-compose-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::string base = docker ? "" : "version: '3'\n";
    base += "x-common: &common\n  restart: unless-stopped\n  labels:\n    tier: app\n";
    base += "services:\n";
    for (int i = 0; i < kServices; ++i) {
      base += fmt::format(
          "  svc_{0}:\n"
          "    <<: *common\n"
          "    image: {4}app-{0}:${{TAG_{1}}}\n"
          "    command: [\"sh\", \"-c\", \"exec serve --port $${{PORT:-80}}\"]\n"
          "    environment:\n"
          "      MODE: ${{MODE:-prod}}\n"
          "      INDEX: \"{0}\"\n"
          "    volumes:\n"
          "      - ./data/{0}:/data\n"
          "      - shared:/shared\n"
          "    ports:\n"
          "      - \"{2}:80\"\n"
          "{3}",
          i, i % kEnvLines, 10000 + i,
          i % 10 ? fmt::format("    depends_on:\n      svc_{}:\n        condition: service_healthy\n", i - 1) : "",
          docker ? "" : "docker:");
    }
    base += "volumes:\n  shared:\n";
    std::string over = "services:\n";
    for (int i = 0; i < kServices; ++i) {
      over += fmt::format(
          "  svc_{0}:\n"
          "    environment:\n"
          "      - EXTRA=${{VAR_{1}}}\n"
          "    volumes:\n"
          "      - ./override/{0}:/data{4}\n"
          "    ports:\n"
          "      - \"{2}:80\"\n"
          "      - \"{3}:443\"\n",
          // kyv takes /data/ as the target /data; docker compose does not.
          i, (i * 7) % kEnvLines, 10000 + i, 20000 + i, docker ? "" : "/");
    }
    std::string env;
    for (int i = 0; i < kEnvLines; ++i) {
      if (docker) env += fmt::format("TAG_{0}=v{0}\n", i);
      else env += i % 2 ? fmt::format("export TAG_{0}=v{0}\n", i) : fmt::format("TAG_{0}=\"v{0}\"\n", i);
    }
    for (int i = 0; i < kEnvLines; ++i) env += fmt::format("VAR_{0}=value-{0}\n", i);
    std::ofstream(dir / "kyv.yaml") << base;
    std::ofstream(dir / "kyv.override.yaml") << over;
    std::ofstream(dir / ".env") << env;
  }
  ~Project() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_LoadProject(benchmark::State& state) {
  static Project project;
  compose::LoadOptions o;
  o.files = {project.dir / "kyv.yaml", project.dir / "kyv.override.yaml"};
  std::size_t services = 0;
  for (auto _ : state) {
    compose::Project p = compose::load(o);
    services = p.compose.services.size();
    benchmark::DoNotOptimize(p);
  }
  if (services != kServices) state.SkipWithError("wrong number of services");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kServices);
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_LoadProject)->Unit(benchmark::kMillisecond);

// The YAML reading alone, for the share of the pipeline's own steps.
void BM_ReadTreesOnly(benchmark::State& state) {
  static Project project;
  std::string texts[2];
  for (int i = 0; i < 2; ++i) {
    std::ifstream in(project.dir / (i ? "kyv.override.yaml" : "kyv.yaml"));
    texts[i].assign(std::istreambuf_iterator<char>(in), {});
  }
  for (auto _ : state) {
    for (const auto& t : texts) benchmark::DoNotOptimize(kyv_core::record::yaml::parse_tree(t));
  }
}
BENCHMARK(BM_ReadTreesOnly)->Unit(benchmark::kMillisecond);

std::optional<fs::path> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    fs::path p = fs::path(rest.substr(0, colon)) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// `docker-compose config` on the docker-style project, its output thrown
// away; the peak memory is that of the largest child process.
void BM_DockerComposeConfig(benchmark::State& state) {
  static const std::optional<fs::path> tool = on_path("docker-compose");
  if (!tool) {
    state.SkipWithError("docker-compose is not installed (scripts/install-deps installs it)");
    return;
  }
  static Project project(true);
  const std::string base = (project.dir / "kyv.yaml").string(), over = (project.dir / "kyv.override.yaml").string(),
                    env = (project.dir / ".env").string(), dir = project.dir.string();
  std::vector<std::string> words = {tool->string(), "--project-directory", dir, "--env-file", env, "-f", base,
                                    "-f", over, "config"};
  for (auto _ : state) {
    auto status = kyv_bench::run_quietly(words);
    if (!status) {
      state.SkipWithError("cannot start docker-compose");
      break;
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      state.SkipWithError("docker-compose config failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kServices);
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_DockerComposeConfig)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The requests to the simulator since the last call: all of them, and
// those that change something.
struct Requests {
  std::size_t all = 0;
  std::size_t changes = 0;
};
Requests requests(const kyv_bench::Sim& sim) {
  Requests n;
  for (const auto& r : sim.take_log()) {
    ++n.all;
    if (r.value("method", "") != "GET") ++n.changes;
  }
  return n;
}

compose::Project twenty_services(const fs::path& dir) {
  std::string text = "services:\n";
  for (int i = 0; i < 20; ++i) {
    text += fmt::format("  s{0:02}:\n    image: base\n    environment: {{INDEX: '{0}'}}\n{1}", i,
                        i ? fmt::format("    depends_on: [s{:02}]\n", i - 1) : "");
  }
  static const compose::Variables none;
  return compose::load_docs({compose::Document{dir / "kyv.yaml", text}}, dir, "bench",
                            compose::make_lookup(none, none, none));
}

// `up` of 20 services against the simulator: the first iteration creates
// them, every later one finds them converged and must send no change
// (`changes_after_first` counts the change requests of the later runs,
// `requests_per_up` all their requests).
void BM_UpTwentyServices(benchmark::State& state) {
  kyv_core::process::init();
  static kyv_bench::Sim sim("kyv-compose-bench-sim");
  static const bool seeded = [] {
    if (!sim.ready()) return false;
    sim.request("POST", "/sim/images", R"({"aliases":["base"],"type":"container","properties":{}})");
    return true;
  }();
  if (!seeded) {
    state.SkipWithError("the simulated incusd did not start");
    return;
  }
  ::setenv("XDG_RUNTIME_DIR", sim.dir().c_str(), 1);
  compose::Project project = twenty_services(sim.dir());
  auto quiet = [](std::string_view) {};
  // The first run creates everything; it is timed apart.
  auto t0 = std::chrono::steady_clock::now();
  (void)compose::up(sim.client(), project, {}, compose::EnsureOptions{}, quiet);
  auto first = std::chrono::steady_clock::now() - t0;
  (void)requests(sim);
  std::size_t later = 0;
  std::size_t all = 0;
  for (auto _ : state) {
    (void)compose::up(sim.client(), project, {}, compose::EnsureOptions{}, quiet);
    state.PauseTiming();
    const Requests n = requests(sim);
    later += n.changes;
    all += n.all;
    state.ResumeTiming();
  }
  state.counters["first_up_ms"] = std::chrono::duration<double, std::milli>(first).count();
  state.counters["changes_after_first"] = static_cast<double>(later);
  state.counters["requests_per_up"] = benchmark::Counter(static_cast<double>(all), benchmark::Counter::kAvgIterations);
  if (later != 0) state.SkipWithError("an unchanged project sent change requests");
}
BENCHMARK(BM_UpTwentyServices)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

KYV_BENCH_MAIN()

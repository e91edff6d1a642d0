// Loading a generated compose project of 500 services with an override file
// and a 1,000-line .env, from files, through the whole tree pipeline.
// Reports loads per second and the process's peak resident memory.
#include <stdlib.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "kyv_core/compose.h"
#include "kyv_core/record/yaml.h"

namespace {

namespace fs = std::filesystem;
namespace compose = kyv_core::compose;

constexpr int kServices = 500;
constexpr int kEnvLines = 1000;

struct Project {
  fs::path dir;
  Project() {
    char tmpl[] = "/tmp/kyv-compose-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::string base = "version: '3'\nx-common: &common\n  restart: unless-stopped\n  labels:\n    tier: app\n";
    base += "services:\n";
    for (int i = 0; i < kServices; ++i) {
      base += fmt::format(
          "  svc_{0}:\n"
          "    <<: *common\n"
          "    image: docker:app-{0}:${{TAG_{1}}}\n"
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
          i % 10 ? fmt::format("    depends_on:\n      svc_{}:\n        condition: service_healthy\n", i - 1) : "");
    }
    base += "volumes:\n  shared:\n";
    std::string over = "services:\n";
    for (int i = 0; i < kServices; ++i) {
      over += fmt::format(
          "  svc_{0}:\n"
          "    environment:\n"
          "      - EXTRA=${{VAR_{1}}}\n"
          "    volumes:\n"
          "      - ./override/{0}:/data/\n"
          "    ports:\n"
          "      - \"{2}:80\"\n"
          "      - \"{3}:443\"\n",
          i, (i * 7) % kEnvLines, 10000 + i, 20000 + i);
    }
    std::string env;
    for (int i = 0; i < kEnvLines; ++i) {
      env += i % 2 ? fmt::format("export TAG_{0}=v{0}\n", i) : fmt::format("TAG_{0}=\"v{0}\"\n", i);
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

}  // namespace

BENCHMARK_MAIN();

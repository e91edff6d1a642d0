// Translating a generated compose document of 100 services (20 environment
// entries, two volumes, a port and a health check each), once as a Coolify
// template with magic variables and once as a Dokploy blueprint with its
// template.toml, beside `docker-compose -f F config` interpolating the same
// file. docker-compose's start-up (`docker-compose version`) is measured on
// its own and subtracted in the reported figure. The blueprint and
// docker-compose then run in interleaved rounds for the spread of their
// ratio.
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kyv_apps/templates/coolify.h"
#include "kyv_apps/templates/dokploy.h"
#include "support/main.h"
#include "support/pairs.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;
using namespace kyv_apps::templates;

// Also the number of items per translation, so the reported item rate is services per second.
constexpr int kServices = 100;

// `magic`: Coolify's SERVICE_* names; otherwise plain ${VAR} references
// that a blueprint's env (and docker-compose's --env-file) defines.
std::string document(bool magic) {
  std::string out = "services:\n";
  for (int i = 0; i < kServices; ++i) {
    // For i = 7 this gives svc7 with the image registry.example.org/app7:1.7.
    out += fmt::format("  svc{0}:\n    image: registry.example.org/app{0}:1.{0}\n    environment:\n", i);
    // Both forms have 20 entries per service; the magic one replaces only the first two. Doubled
    // braces print as single ones, so service 7 with k = 3 gets KEY_3=${VALUE_3:-default-7-3}.
    for (int k = 0; k < 20; ++k) {
      if (magic && k == 0)
        out += fmt::format("      - SERVICE_FQDN_SVC{}_8080\n", i);
      else if (magic && k == 1)
        out += fmt::format("      - DB_PASSWORD=${{SERVICE_PASSWORD_DB{}}}\n", i);
      else
        out += fmt::format("      - KEY_{1}=${{VALUE_{1}:-default-{0}-{1}}}\n", i, k);
    }
    // Host ports run from 20000 to 20099, so no two services publish the same one.
    out += fmt::format(
        "    volumes:\n      - data{0}:/var/lib/app\n      - cache{0}:/var/cache/app\n"
        "    ports:\n      - \"{1}:8080\"\n"
        "    healthcheck:\n      test: [\"CMD\", \"wget\", \"-q\", \"-O-\", \"http://127.0.0.1:8080/health\"]\n"
        "      interval: 10s\n      retries: 3\n",
        i, 20000 + i);
  }
  out += "volumes:\n";
  // Compose requires named volumes to be declared at the top level, so the two of each service are
  // listed here, 200 in all.
  for (int i = 0; i < kServices; ++i) out += fmt::format("  data{0}: {{}}\n  cache{0}: {{}}\n", i);
  return out;
}

std::string blueprint_toml() {
  std::string out = "[variables]\nmain_domain = \"${domain}\"\n\n[config]\nenv = [\n";
  // Defines VALUE_0 to VALUE_19 with the same values as the .env files written for docker-compose,
  // so both tools substitute the same text and the defaults in the document are not used.
  for (int k = 0; k < 20; ++k) out += fmt::format("  \"VALUE_{0}=v{0}\",\n", k);
  out += "]\n";
  return out;
}

void BM_TranslateCoolify(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the document is built only once.
  static const std::string text = document(true);
  auto m = coolify::meta("bench", text, std::nullopt);
  for (auto _ : state) {
    auto out = coolify::translate(m, text);
    // An empty tmpl means the translation failed, and the report then becomes the error message.
    if (!out.tmpl) {
      state.SkipWithError(shared::to_json(out.report).dump().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kServices);
}
BENCHMARK(BM_TranslateCoolify)->Unit(benchmark::kMillisecond);

void BM_TranslateBlueprint(benchmark::State& state) {
  static const std::string text = document(false), toml = blueprint_toml();
  dokploy::Meta m;
  m.id = "bench";
  for (auto _ : state) {
    auto out = dokploy::translate(m, text, toml);
    if (!out.tmpl) {
      state.SkipWithError(shared::to_json(out.report).dump().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kServices);
}
BENCHMARK(BM_TranslateBlueprint)->Unit(benchmark::kMillisecond);

// Returns the first executable match in PATH order, or nothing when PATH is unset or empty. With
// "/a:/b" the first colon is at 2, so /a is tried, three characters are dropped and /b is tried;
// no further colon is found and the loop ends. An empty entry yields a path relative to the
// current directory.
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

// Mean wall time of one run in seconds, process start and exit included. A run that cannot start,
// is killed or exits non-zero ends the measurement with -1, which no real duration can equal, so
// callers test for a negative value.
double seconds_of(const std::vector<std::string>& argv, int runs) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    auto status = kyv_bench::run_quietly(argv);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

// docker-compose interpolating the same document with the blueprint's
// values; its own start-up is reported and subtracted.
void BM_DockerComposeConfig(benchmark::State& state) {
  static const std::optional<fs::path> tool = on_path("docker-compose");
  if (!tool) {
    state.SkipWithError("docker-compose is not installed (scripts/install-deps installs it)");
    return;
  }
  char tmpl[] = "/tmp/kyv-translate-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  std::ofstream(dir / "docker-compose.yml") << document(false);
  {
    // The inner block closes the stream, so the file is complete on disk before docker-compose
    // reads it.
    std::ofstream env(dir / ".env");
    for (int k = 0; k < 20; ++k) env << fmt::format("VALUE_{0}=v{0}\n", k);
  }
  std::vector<std::string> config = {tool->string(), "-f", (dir / "docker-compose.yml").string(), "--env-file",
                                     (dir / ".env").string(), "config"};
  // The mean of three runs, taken before the loop so that it does not count as iteration time.
  double startup = seconds_of({tool->string(), "version"}, 3);
  if (startup < 0) {
    state.SkipWithError("docker-compose version failed");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    double t = seconds_of(config, 1);
    if (t < 0) {
      state.SkipWithError("docker-compose config failed");
      break;
    }
    total += t;
    // The iteration time is the whole run with the start-up still in it; only the interpolation_ms
    // counter has it subtracted. A mean of 250 ms with a start-up of 50 ms is reported as 200 ms.
    state.SetIterationTime(t);
  }
  fs::remove_all(dir);
  // Guards the division when no iteration was counted.
  double per = state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
  state.counters["startup_ms"] = startup * 1000;
  state.counters["interpolation_ms"] = (per - startup) * 1000;
}
// UseManualTime makes the library report the values given to SetIterationTime instead of its own
// clock.
BENCHMARK(BM_DockerComposeConfig)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// One translation of the blueprint and one docker-compose config of the
// same document (less that round's docker-compose version) per round,
// interleaved.
void BM_BlueprintBesideDockerCompose(benchmark::State& state) {
  static const std::optional<fs::path> tool = on_path("docker-compose");
  if (!tool) {
    state.SkipWithError("docker-compose is not installed (scripts/install-deps installs it)");
    return;
  }
  const std::string text = document(false), toml = blueprint_toml();
  dokploy::Meta m;
  m.id = "bench";
  char tmpl[] = "/tmp/kyv-translate-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  std::ofstream(dir / "docker-compose.yml") << text;
  {
    std::ofstream env(dir / ".env");
    for (int k = 0; k < 20; ++k) env << fmt::format("VALUE_{0}=v{0}\n", k);
  }
  const std::vector<std::string> config = {tool->string(), "-f", (dir / "docker-compose.yml").string(),
                                           "--env-file", (dir / ".env").string(), "config"};
  const std::vector<std::string> version = {tool->string(), "version"};
  for (auto _ : state) {
    kyv_bench::Rounds rounds;
    // The argument of 7 is the number of rounds. Each callback returns its seconds for one round,
    // or nullopt when its tool failed.
    const bool ok = kyv_bench::interleave(
        static_cast<int>(state.range(0)), rounds,
        [&](int) -> std::optional<double> {
          auto t0 = std::chrono::steady_clock::now();
          auto out = dokploy::translate(m, text, toml);
          // The time is taken before the result is checked, so only the translation is measured.
          const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          if (!out.tmpl) return std::nullopt;
          return s;
        },
        [&](int) -> std::optional<double> {
          // The start-up is measured again in each round, right after the config run, so a slow
          // spell of the machine tends to affect both numbers.
          const double whole = seconds_of(config, 1), startup = seconds_of(version, 1);
          if (whole < 0 || startup < 0) return std::nullopt;
          // Noise can make the start-up longer than the whole run: 0.050 s less 0.052 s would be
          // negative. The floor of one microsecond keeps the figure positive, so that a ratio can
          // be formed from it.
          return std::max(whole - startup, 1e-6);
        });
    if (!ok) {
      state.SkipWithError("the blueprint or docker-compose failed");
      break;
    }
    // The rounds are in seconds; the factor 1000 turns them into the milliseconds named by the
    // label.
    kyv_bench::set_counters(state, "ms", rounds, 1000);
  }
  fs::remove_all(dir);
}
// One iteration is enough because the repetition happens in the rounds inside it.
BENCHMARK(BM_BlueprintBesideDockerCompose)->Arg(7)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

KYV_BENCH_MAIN()

// The app model: a 100,000-line .env file read and written again beside
// python-dotenv's dotenv_values on the same file, and one app rendered and
// spliced into an environment stack of 200 apps.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "kyv_apps/app/env.h"
#include "kyv_apps/app/render.h"
#include "support/main.h"

namespace {

constexpr int kLines = 100000;

// Plain values, quoted values with blanks and "#", comments, blank lines
// and secret references.
const std::string& env_text() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; i < kLines; ++i) {
      switch (i % 5) {
        case 0: s += "PLAIN_" + std::to_string(i) + "=value-" + std::to_string(i) + "\n"; break;
        case 1: s += "QUOTED_" + std::to_string(i) + "=\"a value # not a comment " + std::to_string(i) + "\"\n"; break;
        case 2: s += "# comment line " + std::to_string(i) + "\n"; break;
        case 3: s += "SECRET_" + std::to_string(i) + "=${{secret.app.s" + std::to_string(i) + "}}\n"; break;
        case 4: s += "TRAIL_" + std::to_string(i) + "=x" + std::to_string(i) + " # trailing comment\n"; break;
      }
    }
    return s;
  }();
  return text;
}

void BM_EnvFileParseRender(benchmark::State& state) {
  const std::string& text = env_text();
  for (auto _ : state) {
    auto f = kyv_apps::app::env::EnvFile::parse(text);
    std::string out = f.render();
    benchmark::DoNotOptimize(out);
  }
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(kLines) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EnvFileParseRender)->Unit(benchmark::kMillisecond);

// python-dotenv (Debian's) on the same file; its own clock around
// dotenv_values, so the interpreter's start is not counted. Without
// interpolation, which kyv's reader does not do either (and which makes
// dotenv copy its whole map once per variable).
void BM_DotenvValues(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / ("kyv-bench-" + std::to_string(::getpid()) + ".env");
  std::ofstream(path) << env_text();
  const std::string cmd = "/usr/bin/python3 -c 'import sys,time\nfrom dotenv import dotenv_values\n"
                          "t=time.perf_counter(); v=dotenv_values(sys.argv[1], interpolate=False); "
                          "print(time.perf_counter()-t, len(v))' " +
                          path.string();
  double total = 0;
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    double secs = 0;
    int n = 0;
    if (!p || std::fscanf(p, "%lf %d", &secs, &n) != 2) {
      state.SkipWithError("python3-dotenv is not installed (scripts/install-deps)");
      if (p) pclose(p);
      break;
    }
    pclose(p);
    state.SetIterationTime(secs);
    total += secs;
  }
  std::filesystem::remove(path);
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(kLines) * static_cast<double>(state.iterations()) / (total > 0 ? total : 1));
}
BENCHMARK(BM_DotenvValues)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

kyv_apps::app::AppSpec app(int i) {
  std::string name = "app" + std::to_string(i);
  return kyv_apps::app::AppSpec::from_value(nlohmann::json{
      {"name", name},
      {"project", "shop"},
      {"source", {{"image", "docker:nginx:1.27"}}},
      {"env", "LOG=info\nDB_URL=${{secret.db.shop.url}}\n"},
      {"volumes", {"data:/srv"}},
      {"ports", {std::to_string(10000 + i) + ":80"}},
      {"port", 80},
      {"domains", {{{"host", name + ".example"}}}},
      {"files", {{{"path", "/etc/app.conf"}, {"secret", name + "-conf"}}}},
  });
}

// One deployment's share: render the app and splice it into the stack of
// its environment, which holds 200 apps.
void BM_RenderSplice200(benchmark::State& state) {
  std::optional<kyv_core::spec::ComposeFile> doc;
  for (int i = 0; i < 200; ++i) {
    auto r = kyv_apps::app::render(app(i), "docker:nginx:1.27");
    doc = kyv_apps::app::splice(doc, "shop-production", "app" + std::to_string(i), &r);
  }
  const auto spec = app(77);
  for (auto _ : state) {
    auto r = kyv_apps::app::render(spec, "docker:nginx@sha256:" + std::string(64, 'a'));
    auto next = kyv_apps::app::splice(doc, "shop-production", "app77", &r);
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_RenderSplice200)->Unit(benchmark::kMicrosecond);

}  // namespace

KYV_BENCH_MAIN()

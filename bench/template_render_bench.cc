// Template rendering throughput: Renderer::render plus concat over a 16 MiB
// text with a ${vNN} reference every 64 bytes (200 distinct plain
// variables), beside GNU envsubst expanding the same text with the same 200
// variables in its environment. Both report bytes per second of input.
// Also: plans per second of each built-in template.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kyv_apps/templates.h"
#include "kyv_apps/templates/catalog.h"
#include "support/main.h"

namespace {

using kyv_apps::templates::Params;
using kyv_apps::templates::Renderer;
using kyv_apps::templates::Resolved;

constexpr std::size_t kTextBytes = 16u << 20;
constexpr int kVars = 200;

std::string var_name(int i) { return fmt::format("v{:03}", i); }
std::string var_value(int i) { return fmt::format("value-{}", i); }

// 64-byte blocks: 57 bytes of text, then ${vNNN} (7 bytes).
const std::string& text() {
  static const std::string t = [] {
    std::string out;
    out.reserve(kTextBytes);
    const std::string filler(57, 'x');
    for (int i = 0; out.size() + 64 <= kTextBytes; ++i) {
      out += filler;
      out += "${" + var_name(i % kVars) + "}";
    }
    return out;
  }();
  return t;
}

void BM_RenderConcat(benchmark::State& state) {
  Params params;
  Renderer r;
  r.stack = "shop-production";
  r.params = &params;
  for (int i = 0; i < kVars; ++i) r.vars[var_name(i)] = Resolved{var_value(i), false, false};
  const std::string& t = text();
  for (auto _ : state) {
    std::string out = kyv_apps::templates::concat(r.render(t, "bench"));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(t.size()));
}
BENCHMARK(BM_RenderConcat)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Envsubst(benchmark::State& state) {
  if (::access("/usr/bin/envsubst", X_OK) != 0) {
    state.SkipWithError("envsubst is not installed (gettext-base)");
    return;
  }
  char path[] = "/tmp/kyv-render-bench-XXXXXX";
  int fd = ::mkstemp(path);
  const std::string& t = text();
  if (fd < 0 || ::write(fd, t.data(), t.size()) != static_cast<ssize_t>(t.size())) {
    state.SkipWithError("cannot write the input");
    return;
  }
  ::close(fd);
  std::vector<std::string> env;
  for (int i = 0; i < kVars; ++i) env.push_back(var_name(i) + "=" + var_value(i));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int in = ::open(path, O_RDONLY);
      int out = ::open("/dev/null", O_WRONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      char* argv[] = {const_cast<char*>("envsubst"), nullptr};
      ::execve("/usr/bin/envsubst", argv, envp.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("envsubst failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(t.size()));
  ::unlink(path);
}
BENCHMARK(BM_Envsubst)->Unit(benchmark::kMillisecond)->UseRealTime();

// Plans per second of each built-in template: generators included, a fake
// entrypoint and port source, a public address for generated host names.
void BM_PlanBuiltin(benchmark::State& state) {
  static const std::vector<kyv_apps::templates::Template> all = kyv_apps::templates::catalog::builtin();
  const auto& t = all.at(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(t.id);
  kyv_apps::templates::Facts facts;
  facts.public_ip = kyv_core::net::parse_ip("192.0.2.10");
  facts.free_port = []() -> std::optional<std::uint16_t> { return 25000; };
  facts.entrypoint = [](const std::string&) -> std::optional<std::vector<std::string>> { return std::nullopt; };
  Params params{"default", "shop", "production", "inst", {}};
  for (auto _ : state) {
    auto p = kyv_apps::templates::plan(t, params, facts);
    benchmark::DoNotOptimize(p.apps.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PlanBuiltin)->DenseRange(0, 8)->Unit(benchmark::kMicrosecond);

}  // namespace

KYV_BENCH_MAIN()

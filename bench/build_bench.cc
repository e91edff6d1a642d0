// Streaming a build context into a build sandbox: send_context's tar
// stream of a 1 GiB tree (20,000 small files and a few large ones) into
// /build/src of a simulator guest, beside `tar -cf - | kyv exec -i SANDBOX
// tar -x` of the same tree into a fresh sandbox of the same image. Both
// report MiB/s of tree content.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/build/tar.h"
#include "kyv_core/process.h"
#include "kyv_core/sandbox.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kSmall = 20000;
constexpr std::size_t kSmallBytes = 16 * 1024;
constexpr std::size_t kLarge = 3;

// The tree, made once: 20,000 files of 16 KiB in 200 directories and
// three large files making the total up to 1 GiB.
struct Tree {
  fs::path dir;
  ~Tree() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

const fs::path& tree(std::uint64_t& bytes) {
  static Tree made;
  fs::path& dir = made.dir;
  static std::uint64_t total = 0;
  if (dir.empty()) {
    std::string tmpl = "/tmp/kyv-build-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    std::mt19937_64 rng(7);
    std::string block(kSmallBytes, '\0');
    for (std::size_t i = 0; i < kSmall; ++i) {
      for (auto& c : block) c = static_cast<char>(rng());
      const fs::path sub = dir / fmt::format("d{:03}", i % 200);
      fs::create_directories(sub);
      std::ofstream(sub / fmt::format("f{:05}.txt", i), std::ios::binary) << block;
      total += block.size();
    }
    const std::uint64_t left = (std::uint64_t{1} << 30) - total;
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < kLarge; ++i) {
      std::ofstream out(dir / fmt::format("large{}.bin", i), std::ios::binary);
      for (std::uint64_t n = 0; n < left / kLarge; n += chunk.size()) {
        for (std::size_t k = 0; k < chunk.size(); k += 8) chunk[k] = static_cast<char>(rng());
        out << chunk;
        total += chunk.size();
      }
    }
  }
  bytes = total;
  return dir;
}

bool make_sandbox(kyv_bench::Sim& sim, const std::string& name) {
  const auto body = nlohmann::json{{"name", name}, {"project", "default"}, {"status", "Running"}, {"type", "container"}};
  return sim.client().raw_bytes("POST", "/sim/instances", body.dump(), {{"Content-Type", "application/json"}}, 30s)
             .status < 400;
}

void drop_sandbox(kyv_bench::Sim& sim, const std::string& name) {
  try {
    kyv_core::sandbox::Sandbox::remove(sim.client(), name, true);
  } catch (const kyv_core::error::Error&) {
  }
}

void BM_SendContext(benchmark::State& state) {
  kyv_core::process::init();
  kyv_bench::Sim sim("kyv-build-bench");
  if (!sim.ready()) return state.SkipWithError("the simulator did not start");
  std::uint64_t bytes = 0;
  const fs::path& dir = tree(bytes);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = fmt::format("build-bench-{}", n++);
    if (!make_sandbox(sim, name)) return state.SkipWithError("the simulator refused the sandbox");
    const auto sandbox = kyv_core::sandbox::Sandbox::get(sim.client(), name);
    state.ResumeTiming();
    try {
      kyv_apps::build::send_context(sandbox, dir, std::uint64_t{4} << 30, std::chrono::steady_clock::now() + 1h);
    } catch (const kyv_core::error::Error& e) {
      return state.SkipWithError(e.message().c_str());
    }
    state.PauseTiming();
    drop_sandbox(sim, name);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_SendContext)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TarThroughKyvExec(benchmark::State& state) {
  kyv_core::process::init();
  kyv_bench::Sim sim("kyv-build-bench");
  if (!sim.ready()) return state.SkipWithError("the simulator did not start");
  std::uint64_t bytes = 0;
  const fs::path& dir = tree(bytes);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = fmt::format("build-bench-tar-{}", n++);
    if (!make_sandbox(sim, name)) return state.SkipWithError("the simulator refused the sandbox");
    const auto sandbox = kyv_core::sandbox::Sandbox::get(sim.client(), name);
    (void)sandbox.exec_with(std::vector<std::string>{"mkdir", "-p", "/build/src"}, {});
    const std::string cmd =
        fmt::format("tar -C '{}' -cf - . | INCUS_SOCKET='{}' '{}' exec -i {} tar -x --no-same-owner -C /build/src",
                    dir.string(), sim.socket().string(), KYV_BINARY, name);
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("tar through kyv exec failed");
    state.PauseTiming();
    drop_sandbox(sim, name);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_TarThroughKyvExec)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

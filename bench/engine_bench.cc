// The sandbox engine against the simulated incusd: converging a sandbox
// that already matches (reads only), planning many sandboxes, and
// converging new ones. Requests per sandbox are reported as counters.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/plan/desired.h"
#include "kyv_core/process.h"
#include "kyv_core/sandbox/converge.h"
#include "kyv_core/sandbox/host_facts.h"

namespace {

using kyv_core::client::Client;
namespace sandbox = kyv_core::sandbox;
namespace plan = kyv_core::plan;

class Sim {
 public:
  Sim() {
    char tmpl[] = "/tmp/kyv-bench-engine-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    socket_ = dir_ / "incus.sock";
    std::string sock = socket_.string(), state = (dir_ / "state").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(KYV_SIM_BINARY, KYV_SIM_BINARY, "--socket", sock.c_str(), "--state", state.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    client_.socket = socket_;
    for (int i = 0; i < 500 && !ready_; ++i) {
      try {
        client_.get("/1.0");
        ready_ = true;
      } catch (const kyv_core::error::Error&) {
        ::usleep(10000);
      }
    }
    if (ready_) {
      nlohmann::json image{{"aliases", {"base"}}, {"type", "container"}};
      control("POST", "/sim/images", image.dump());
    }
  }
  ~Sim() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }
  const Client& client() const { return client_; }
  // How many API requests the simulator has logged, then forgets them.
  std::size_t take_log() {
    auto body = control("GET", "/sim/log", "");
    control("DELETE", "/sim/log", "");
    auto j = nlohmann::json::parse(body, nullptr, false);
    const auto& md = j.is_object() && j.contains("metadata") ? j["metadata"] : j;
    return md.is_array() ? md.size() : 0;
  }

 private:
  std::string control(std::string_view method, std::string_view path, std::string_view body) {
    return client_.raw_bytes(method, path, body, {{"Content-Type", "application/json"}}, std::chrono::seconds(30))
        .body;
  }

  std::filesystem::path dir_;
  std::filesystem::path socket_;
  Client client_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

Sim& sim() {
  static Sim s;
  return s;
}

plan::Desired desired_for(const std::string& name) {
  kyv_core::spec::SandboxSpec spec;
  spec.container_name = name;
  spec.image = "base";
  spec.cpus = "2";
  spec.mem_limit = "1GiB";
  static const plan::HostFacts facts = sandbox::host_facts(sim().client());
  return plan::resolve(spec, {}, facts, "/");
}

void BM_ConvergeUnchanged(benchmark::State& state) {
  kyv_core::process::init();
  if (!sim().ready()) return state.SkipWithError("the simulated incusd did not start");
  const Client& c = sim().client();
  plan::Desired d = desired_for("steady");
  sandbox::ensure(c, d, {}, {});
  sim().take_log();
  for (auto _ : state) benchmark::DoNotOptimize(sandbox::ensure(c, d, {}, {}));
  state.counters["requests"] =
      benchmark::Counter(static_cast<double>(sim().take_log()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ConvergeUnchanged)->Unit(benchmark::kMillisecond);

void BM_Plan100(benchmark::State& state) {
  kyv_core::process::init();
  if (!sim().ready()) return state.SkipWithError("the simulated incusd did not start");
  const Client& c = sim().client();
  std::vector<plan::Desired> all;
  for (int i = 0; i < 100; ++i) {
    all.push_back(desired_for(fmt::format("plan-{}", i)));
    if (i % 2 == 0) sandbox::ensure(c, all.back(), {}, {});  // half exist, half would be created
  }
  sim().take_log();
  for (auto _ : state) {
    for (const auto& d : all) benchmark::DoNotOptimize(sandbox::plan_desired(c, d, false));
  }
  state.counters["requests_per_sandbox"] = benchmark::Counter(
      static_cast<double>(sim().take_log()) / 100.0, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Plan100)->Unit(benchmark::kMillisecond);

void BM_Converge20New(benchmark::State& state) {
  kyv_core::process::init();
  if (!sim().ready()) return state.SkipWithError("the simulated incusd did not start");
  const Client& c = sim().client();
  int round = 0;
  sim().take_log();
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      benchmark::DoNotOptimize(sandbox::ensure(c, desired_for(fmt::format("new-{}-{}", round, i)), {}, {}));
    }
    ++round;
  }
  state.counters["requests_per_sandbox"] = benchmark::Counter(
      static_cast<double>(sim().take_log()) / 20.0, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Converge20New)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

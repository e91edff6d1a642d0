// A small tool call relayed to an agent with Servers::call (one connection
// and one mutual-TLS handshake per call) beside curl making the same POST
// with the control plane's identity and its assertion: median and p99 over
// 200 calls each, against `kyv serve --agent` on the simulator.
#include <signal.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_server/servers.h"
#include "support/port.h"
#include "support/run.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
namespace servers = kyv_server::servers;
using Caller = kyv_server::server::mcp::Caller;

struct Lab {
  kyv_bench::Sim sim;
  fs::path dir;
  std::shared_ptr<servers::Servers> fleet;
  std::uint16_t port = kyv_bench::free_port();
  pid_t agent = -1;

  Lab() {
    char tmpl[] = "/tmp/kyv-fleet-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fleet = servers::Servers::open(dir / "control");
    const fs::path tls = dir / "tls";
    fs::create_directories(tls);
    const auto [cert, key] = fleet->ca().issue_server("box1", "127.0.0.1");
    std::ofstream(tls / "ca.crt") << fleet->ca().cert_pem();
    std::ofstream(tls / "tls.crt") << cert;
    std::ofstream(tls / "tls.key") << key;
    servers::ServerRecord r;
    r.name = "box1";
    r.address = "127.0.0.1";
    r.port = port;
    fleet->add_record(r);
    const fs::path state = dir / "agent";
    agent = kyv_bench::spawn_with(
        {KYV_BINARY, "serve", "--agent", "--agent-listen", fmt::format("127.0.0.1:{}", port), "--agent-tls",
         tls.string(), "--state-dir", state.string(), "--serve-socket", (state / "serve.sock").string()},
        {"INCUS_SOCKET=" + sim.socket().string(), "KYV_DNS_DIR=" + (state / "dns").string(),
         "KYV_SECRETS_CONFIG=" + (state / "secrets.toml").string(), "HOME=" + state.string(), "PATH=/usr/bin:/bin"},
        "/dev/null", "/dev/null");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      try {
        fleet->place(kyv_core::org::OrgId::parse("acme"), "box1");
        return;
      } catch (const kyv_core::error::Error&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  ~Lab() {
    if (agent > 0) {
      ::kill(agent, SIGTERM);
      ::waitpid(agent, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Lab& lab() {
  static Lab l;
  return l;
}

void report(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_ServersCall(benchmark::State& state) {
  Lab& l = lab();
  const Caller local{Caller::Local{0}};
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = l.fleet->call("box1", "whoami", nlohmann::json::object(), local, kyv_core::org::OrgId::parse("acme"),
                             std::nullopt);
    benchmark::DoNotOptimize(out);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  report(state, std::move(ms));
}
BENCHMARK(BM_ServersCall)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CurlCall(benchmark::State& state) {
  Lab& l = lab();
  const fs::path pki = l.dir / "control" / "servers" / "pki";
  const auto assertion = servers::wire::Assertion::for_caller(Caller{Caller::Local{0}})->header();
  const std::string cmd = fmt::format(
      "curl -s -o /dev/null --cert {} --key {} --cacert {} -H {} -H 'Content-Type: application/json' -d '{{}}' "
      "https://127.0.0.1:{}/orgs/acme/api/v1/tools/whoami",
      (pki / "client.crt").string(), (pki / "client.key").string(), (pki / "ca.crt").string(),
      kyv_bench::shell_quote("Authorization: " + assertion), l.port);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(std::system(cmd.c_str()));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  report(state, std::move(ms));
}
BENCHMARK(BM_CurlCall)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

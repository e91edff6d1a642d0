// A small tool call relayed to an agent with Servers::call (one connection
// and one mutual-TLS handshake per call) beside curl making the same POST
// with the control plane's identity and its assertion: median and p99 over
// 200 calls each, against `kyv serve --agent` on the simulator, without and
// with 10 ms of netem delay each way; and a keystroke's echo through a web
// terminal of the control plane, relayed to the agent's instance, beside the
// same on an instance of the control plane's own. The bench runs in a
// network namespace of its own, so the delay on its loopback touches
// nothing else.
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/client/websocket.h"
#include "kyv_core/error.h"
#include "kyv_server/servers.h"
#include "support/main.h"
#include "support/port.h"
#include "support/run.h"
#include "support/serve.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
namespace servers = kyv_server::servers;
using Caller = kyv_server::server::mcp::Caller;
namespace ws = kyv_core::client::websocket;

bool private_net = false;

// Delay on the loopback, each way (0: none); false when it cannot be set.
bool delay(int ms) {
  if (ms == 0) {
    if (private_net) (void)std::system("tc qdisc del dev lo root 2>/dev/null");
    return true;
  }
  return private_net &&
         std::system(fmt::format("tc qdisc replace dev lo root netem delay {}ms 2>/dev/null", ms).c_str()) == 0;
}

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
    sim.request("POST", "/sim/images", R"({"aliases":["base"],"type":"container"})");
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
  if (!delay(static_cast<int>(state.range(0)))) {
    return kyv_bench::skip_not_here(state, "no netem here (a private network namespace and the kernel's sch_netem are needed)");
  }
  const Caller local{Caller::Local{0}};
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = l.fleet->call("box1", "whoami", nlohmann::json::object(), local, kyv_core::org::OrgId::parse("acme"),
                             std::nullopt);
    benchmark::DoNotOptimize(out);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  delay(0);
  report(state, std::move(ms));
}
BENCHMARK(BM_ServersCall)->Arg(0)->Arg(10)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CurlCall(benchmark::State& state) {
  Lab& l = lab();
  if (!delay(static_cast<int>(state.range(0)))) {
    return kyv_bench::skip_not_here(state, "no netem here (a private network namespace and the kernel's sch_netem are needed)");
  }
  const fs::path pki = l.dir / "control" / "servers" / "pki";
  const auto assertion = servers::wire::Assertion::for_caller(Caller{Caller::Local{0}})->header();
  const std::string cmd = fmt::format(
      "curl -sf -o /dev/null --cert {} --key {} --cacert {} -H {} -H 'Content-Type: application/json' -d '{{}}' "
      "https://127.0.0.1:{}/orgs/acme/api/v1/tools/whoami",
      (pki / "client.crt").string(), (pki / "client.key").string(), (pki / "ca.crt").string(),
      kyv_bench::shell_quote("Authorization: " + assertion), l.port);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError(("failed: " + cmd).c_str());
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  delay(0);
  report(state, std::move(ms));
}
BENCHMARK(BM_CurlCall)->Arg(0)->Arg(10)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

// The control plane's own daemon over the lab's fleet records, with an
// instance "box" of its own and one in acme on box1.
struct ControlPlane {
  kyv_bench::Sim sim{"kyv-fleet-cp"};
  kyv_bench::Serve serve;
  std::string error;

  explicit ControlPlane(Lab& l) {
    const Caller local{Caller::Local{0}};
    const nlohmann::json spec = {{"spec", {{"container_name", "box"}, {"image", "base"}}}};
    try {
      // The org's creation first, as the control plane's router makes it.
      l.fleet->call("box1", "org_create", {{"org", "acme"}}, local, std::nullopt, std::nullopt);
      l.fleet->call("box1", "sandbox_create", spec, local, kyv_core::org::OrgId::parse("acme"), std::nullopt);
    } catch (const kyv_core::error::Error& e) {
      error = "box1: " + e.message();
      return;
    }
    sim.request("POST", "/sim/images", R"({"aliases":["base"],"type":"container"})");
    serve.state = l.dir / "control";
    std::filesystem::create_directories(serve.state / "dns");
    if (!serve.start(sim, {}, l.dir / "control.err")) {
      error = "the control plane did not start";
      return;
    }
    if (kyv_bench::tool_result(serve.call("sandbox_create", spec.dump())).is_null()) error = "no local sandbox";
  }
};

ControlPlane& control_plane() {
  static ControlPlane c(lab());
  return c;
}

// Reads the terminal until `want` shows in its output; false at the limit.
bool read_until(ws::WebSocket& s, std::string_view want, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string out;
  while (std::chrono::steady_clock::now() < until) {
    try {
      ws::Message m = s.read_message();
      if (m.type == ws::MessageType::Close) return false;
      if (m.type == ws::MessageType::Binary) out += m.data;
      if (out.find(want) != std::string::npos) return true;
    } catch (const kyv_core::error::Error&) {
      // The read's time limit: look at the clock again.
    }
  }
  return false;
}

// One typed character's echo, 200 times, through the control plane's
// terminal websocket to `org`'s instance "box".
void echo(benchmark::State& state, const std::string& org) {
  ControlPlane& c = control_plane();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  auto conn = std::make_unique<ws::FdConn>(kyv_bench::dial_unix(c.serve.socket()));
  auto opened = ws::WebSocket::handshake(std::move(conn), "localhost",
                                         fmt::format("/orgs/{}/api/v1/terminal?instance=box&cols=80&rows=24", org),
                                         {{"Origin", "http://localhost"}});
  auto* s = std::get_if<ws::WebSocket>(&opened);
  if (!s) return state.SkipWithError("the terminal was refused");
  timeval tv{0, 200000};
  (void)::setsockopt(s->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A prompt first, then a line that keeps the echo plain.
  s->send_binary("PS1='$ '; echo re''ady\n");
  if (!read_until(*s, "ready", std::chrono::seconds(30))) return state.SkipWithError("no shell");
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    s->send_binary("x");
    if (!read_until(*s, "x", std::chrono::seconds(10))) return state.SkipWithError("no echo");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    // Rub it out again, so the line never wraps.
    s->send_binary("\x7f");
    read_until(*s, "\b", std::chrono::seconds(10));
  }
  s->send_binary("exit\n");
  report(state, std::move(ms));
}

void BM_TerminalEchoRelayed(benchmark::State& state) { echo(state, "acme"); }
BENCHMARK(BM_TerminalEchoRelayed)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TerminalEchoLocal(benchmark::State& state) { echo(state, "default"); }
BENCHMARK(BM_TerminalEchoLocal)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // As root, a network namespace of the bench's own: netem on its loopback.
  private_net = ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
  return kyv_bench::run_benchmarks(argc, argv);
}

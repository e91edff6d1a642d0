// The stack controller on the simulated incusd: what one steady-state pass
// of a service worker costs (incusd requests and this process's CPU time),
// for N services of M replicas, and how long a deploy takes to converge;
// beside each, `kyv up -d` of the same services (one sandbox each: kyv up
// runs no replicas) converging from nothing and again with nothing to do.
// A small program: `controller_bench` prints one line per figure.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/def.h"
#include "support/run.h"
#include "support/sim.h"

extern char** environ;

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using kyv_core::stack::StackDef;
using kyv_core::stack::controller::Controller;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

StackDef stack(int services, int replicas) {
  json s = json::object();
  for (int i = 0; i < services; ++i) {
    s["svc" + std::to_string(i)] = {
        {"image", "base"}, {"command", json::array({"sleep", "infinity"})}, {"deploy", {{"replicas", replicas}, {"update_config", {{"monitor", "0s"}}}}}};
  }
  return StackDef::from_json_value({{"name", "bench"}, {"file", {{"services", s}}}, {"base_dir", "/tmp"}, {"deployed_at", 1}});
}

bool converged(const Controller& c, int replicas) {
  for (const auto& s : c.service_statuses("bench")) {
    if (s.state != "converged" || s.running != static_cast<std::uint32_t>(replicas)) return false;
  }
  return true;
}

bool wait_converged(const Controller& c, int replicas, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!converged(c, replicas)) {
    if (std::chrono::steady_clock::now() > until) return false;
    c.wait_events(c.events(0, 0).first, 1, 50ms);
  }
  return true;
}

struct Setup {
  kyv_bench::Sim sim{"kyv-controller-bench"};
  kyv_bench::Sim& prepared() {
    sim.request("POST", "/sim/images", R"({"aliases":["base"]})");
    sim.request("POST", "/1.0/projects", R"({"name":"kyv-default","config":{}})");
    return sim;
  }
};

void steady_pass(int services, int replicas) {
  Setup setup;
  auto& sim = setup.prepared();
  if (!sim.ready()) {
    std::printf("steady %dx%d: simulator did not start\n", services, replicas);
    return;
  }
  kyv_bench::Sim* s = &sim;
  kyv_core::stack::Store store = kyv_core::stack::Store::open(sim.dir() / "stacks");
  auto c = Controller::start_with(s->client(), store, 1s, nullptr, nullptr);
  c.deploy(stack(services, replicas));
  if (!wait_converged(c, replicas, 600s)) {
    std::printf("steady %dx%d: did not converge\n", services, replicas);
    c.shutdown();
    return;
  }
  // Let the passes after the rollouts settle, then count a window of them.
  std::this_thread::sleep_for(2s);
  sim.take_log();
  double cpu0 = cpu_seconds();
  std::this_thread::sleep_for(10s);
  double cpu = cpu_seconds() - cpu0;
  auto log = sim.take_log();
  std::map<std::string, int> kinds;
  int passes = 0;
  for (const auto& r : log) {
    std::string method = r.value("method", "");
    std::string path = r.value("path", "");
    if (method == "GET" && path.rfind("/1.0/instances?recursion=1&filter=", 0) == 0) ++passes;
    std::string kind = method + " " + path.substr(0, path.find('?'));
    // Collapse instance names.
    if (kind.rfind("GET /1.0/instances/", 0) == 0 || kind.rfind("POST /1.0/instances/", 0) == 0) {
      auto rest = kind.substr(kind.find("/1.0/instances/") + 15);
      auto slash = rest.find('/');
      kind = kind.substr(0, kind.find("/1.0/instances/") + 15) + "NAME" + (slash == std::string::npos ? "" : rest.substr(slash));
    }
    if (auto op = kind.find("/1.0/operations/"); op != std::string::npos) {
      auto rest = kind.substr(op + 16);
      auto slash = rest.find('/');
      kind = kind.substr(0, op + 16) + "ID" + (slash == std::string::npos ? "" : rest.substr(slash));
    }
    ++kinds[kind];
  }
  c.shutdown();
  if (passes == 0) {
    std::printf("steady %dx%d: no pass in the window\n", services, replicas);
    return;
  }
  std::printf("steady %dx%d: %d passes in 10s, %.1f incusd requests per pass, %.2f ms CPU per pass\n", services,
              replicas, passes, static_cast<double>(log.size()) / passes, cpu * 1000.0 / passes);
  for (const auto& [k, n] : kinds) std::printf("    %-50s %.2f per pass\n", k.c_str(), static_cast<double>(n) / passes);
}

// The same services as a compose file for kyv up.
std::string compose_file(int services) {
  std::string out = "name: bench\nservices:\n";
  for (int i = 0; i < services; ++i) {
    out += "  svc" + std::to_string(i) + ":\n    image: base\n    command: [\"sleep\", \"infinity\"]\n";
  }
  return out;
}

struct UpRun {
  bool ok = false;
  double wall_ms = 0;
  double cpu_ms = 0;  // the kyv process's
  std::size_t requests = 0;
};

UpRun kyv_up(const kyv_bench::Sim& sim, const std::filesystem::path& file) {
  UpRun r;
  sim.take_log();
  std::vector<std::string> args = {KYV_BINARY, "up", "-d", "-f", file.string()};
  std::vector<std::string> env = {"INCUS_SOCKET=" + sim.socket().string(), "HOME=" + sim.dir().string(),
                                  "XDG_RUNTIME_DIR=" + (sim.dir() / "run").string(),
                                  "XDG_STATE_HOME=" + (sim.dir() / "xdg-state").string(), "PATH=/usr/bin:/bin"};
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = kyv_bench::spawn_with(std::move(args), std::move(env), "/dev/null", "/dev/null");
  if (pid < 0) return r;
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  r.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  r.cpu_ms = (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
              static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.requests = sim.take_log().size();
  return r;
}

void up_beside(int services) {
  Setup setup;
  auto& sim = setup.prepared();
  if (!sim.ready()) return;
  const auto file = sim.dir() / "kyv.yaml";
  std::ofstream(file) << compose_file(services);
  auto first = kyv_up(sim, file);
  auto again = kyv_up(sim, file);
  std::printf("kyv up -d, %d service(s) of 1: from nothing %s%.0f ms, %zu incusd requests, %.1f ms CPU; "
              "again with nothing to do %s%.0f ms, %zu requests (%.1f per service), %.1f ms CPU\n",
              services, first.ok ? "" : "(failed) ", first.wall_ms, first.requests, first.cpu_ms,
              again.ok ? "" : "(failed) ", again.wall_ms, again.requests,
              static_cast<double>(again.requests) / services, again.cpu_ms);
}

void deploy_latency(int replicas) {
  Setup setup;
  auto& sim = setup.prepared();
  if (!sim.ready()) return;
  kyv_core::stack::Store store = kyv_core::stack::Store::open(sim.dir() / "stacks");
  auto c = Controller::start_with(sim.client(), store, 5s, nullptr, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  c.deploy(stack(1, replicas));
  bool ok = wait_converged(c, replicas, 600s);
  auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  c.shutdown();
  std::printf("deploy to converged, %d replica(s), monitor 0: %s %.0f ms\n", replicas, ok ? "" : "(not converged)",
              took);
}

}  // namespace

int main() {
  steady_pass(1, 1);
  up_beside(1);
  steady_pass(10, 3);
  up_beside(10);
  steady_pass(30, 3);
  up_beside(30);
  deploy_latency(1);
  deploy_latency(3);
  return 0;
}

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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

// A request's method and path with instance names and operation ids
// collapsed, so requests of one kind count together.
std::string kind_of(const std::string& method, const std::string& path) {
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
  return kind;
}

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
  // Rollouts go a few services at a time: the limit grows with the stack.
  if (!wait_converged(c, replicas, std::max<std::chrono::seconds>(600s, std::chrono::seconds(3 * services * replicas)))) {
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
    std::string kind = kind_of(method, path);
    ++kinds[kind];
  }
  c.shutdown();
  if (passes == 0) {
    std::printf("steady %dx%d: no pass in the window\n", services, replicas);
    return;
  }
  const double per_pass = static_cast<double>(log.size()) / passes;
  const double cpu_pass = cpu * 1000.0 / passes;
  const double n = static_cast<double>(services) * replicas;
  std::printf("steady %dx%d: %d passes in 10s, %.1f incusd requests per pass, %.2f ms CPU per pass; "
              "per replica %.3f requests, %.1f us CPU\n",
              services, replicas, passes, per_pass, cpu_pass, per_pass / n, cpu_pass * 1000.0 / n);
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
  std::size_t changes = 0;  // requests other than GET
  std::map<std::string, int> kinds;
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
  auto log = sim.take_log();
  r.requests = log.size();
  for (const auto& q : log) {
    std::string method = q.value("method", "");
    r.changes += method != "GET";
    ++r.kinds[kind_of(method, q.value("path", ""))];
  }
  return r;
}

void up_beside(int services) {
  Setup setup;
  auto& sim = setup.prepared();
  if (!sim.ready()) return;
  const auto file = sim.dir() / "kyv.yaml";
  std::ofstream(file) << compose_file(services);
  auto first = kyv_up(sim, file);
  // The run with nothing to do, seven times: its min and median, and the
  // requests that would change something (anything but a GET).
  std::vector<UpRun> again;
  for (int i = 0; i < 7; ++i) again.push_back(kyv_up(sim, file));
  std::sort(again.begin(), again.end(), [](const UpRun& a, const UpRun& b) { return a.wall_ms < b.wall_ms; });
  const UpRun& mid = again[again.size() / 2];
  bool ok = std::all_of(again.begin(), again.end(), [](const UpRun& r) { return r.ok; });
  std::size_t changes = 0;
  for (const UpRun& r : again) changes = std::max(changes, r.changes);
  std::printf("kyv up -d, %d service(s) of 1: from nothing %s%.0f ms, %zu incusd requests, %.1f ms CPU; "
              "again with nothing to do %smin %.1f ms, median %.1f ms, %zu requests (%.1f per service), "
              "%zu change requests, %.1f ms CPU\n",
              services, first.ok ? "" : "(failed) ", first.wall_ms, first.requests, first.cpu_ms,
              ok ? "" : "(failed) ", again.front().wall_ms, mid.wall_ms, mid.requests,
              static_cast<double>(mid.requests) / services, changes, mid.cpu_ms);
  for (const auto& [k, n] : mid.kinds) std::printf("    %-50s %d\n", k.c_str(), n);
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

// With arguments, only the figures named: "steady:NxM", "up:N", "deploy:M".
int main(int argc, char** argv) {
  std::vector<std::string> which(argv + 1, argv + argc);
  if (which.empty()) {
    which = {"steady:1x1", "up:1",        "steady:10x3", "up:10",      "up:20",    "steady:30x3",
             "up:30",      "steady:100x3", "steady:300x3", "deploy:1", "deploy:3"};
  }
  for (const std::string& w : which) {
    int a = 0, b = 0;
    if (std::sscanf(w.c_str(), "steady:%dx%d", &a, &b) == 2) {
      steady_pass(a, b);
    } else if (std::sscanf(w.c_str(), "up:%d", &a) == 1) {
      up_beside(a);
    } else if (std::sscanf(w.c_str(), "deploy:%d", &a) == 1) {
      deploy_latency(a);
    } else {
      std::fprintf(stderr, "unknown figure %s\n", w.c_str());
      return 2;
    }
  }
  return 0;
}

// The stack controller on the simulated incusd: what one steady-state pass
// of a service worker costs (incusd requests and this process's CPU time),
// for N services of M replicas, and how long a deploy takes to converge;
// beside each, `kyv up -d` of the same services (one sandbox each: kyv up
// runs no replicas) converging from nothing and again with nothing to do;
// and a deploy of one service among N beside the same deploy alone, in
// interleaved rounds.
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/def.h"
#include "support/pairs.h"
#include "support/run.h"
#include "support/sim.h"

extern char** environ;

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using kyv_core::stack::StackDef;
using kyv_core::stack::controller::Controller;

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// This process's CPU time, in user space and in the kernel on its behalf.
struct Cpu {
  double user = 0;
  double system = 0;
  double total() const { return user + system; }
  Cpu operator-(const Cpu& o) const { return {user - o.user, system - o.system}; }
};

Cpu cpu_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {seconds_of(u.ru_utime), seconds_of(u.ru_stime)};
}

// `round` above 0 gives svc0 a revision of that round's own.
StackDef stack(int services, int replicas, int round = 0) {
  json s = json::object();
  for (int i = 0; i < services; ++i) {
    s["svc" + std::to_string(i)] = {
        {"image", "base"}, {"command", json::array({"sleep", "infinity"})}, {"deploy", {{"replicas", replicas}, {"update_config", {{"monitor", "0s"}}}}}};
  }
  if (round > 0) s["svc0"]["environment"] = {{"BENCH_ROUND", std::to_string(round)}};
  return StackDef::from_json_value({{"name", "bench"}, {"file", {{"services", s}}}, {"base_dir", "/tmp"}, {"deployed_at", 1}});
}

bool converged(const Controller& c, int replicas) {
  for (const auto& s : c.service_statuses("bench")) {
    if (s.state != "converged" || s.running != static_cast<std::uint32_t>(replicas)) return false;
  }
  return true;
}

// `sim`, when given, forgets its request log as the wait goes: a rollout
// of thousands of replicas would leave it holding every request since.
bool wait_converged(const Controller& c, int replicas, std::chrono::seconds limit,
                    const kyv_bench::Sim* sim = nullptr) {
  auto until = std::chrono::steady_clock::now() + limit;
  auto cleared = std::chrono::steady_clock::now();
  while (!converged(c, replicas)) {
    if (std::chrono::steady_clock::now() > until) return false;
    c.wait_events(c.events(0, 0).first, 1, 50ms);
    if (sim && std::chrono::steady_clock::now() - cleared > 1s) {
      sim->request("DELETE", "/sim/log");
      cleared = std::chrono::steady_clock::now();
    }
  }
  return true;
}

// svc0 serves the revision `def` gives it with all its replicas.
bool svc0_at(const Controller& c, const StackDef& def, int replicas) {
  const std::string rev = def.revision("svc0");
  for (const auto& s : c.service_statuses("bench")) {
    if (s.service != "svc0") continue;
    if (s.state != "converged" || s.rev != rev || s.running != static_cast<std::uint32_t>(replicas) ||
        s.instances.size() != static_cast<std::size_t>(replicas)) {
      return false;
    }
    return std::all_of(s.instances.begin(), s.instances.end(), [&](const auto& i) { return i.rev == rev; });
  }
  return false;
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

// Descriptors the simulator needs for `instances` running ones: one each
// while idle, one more for each in a change, and room for its exchanges
// (the room it keeps for its listener, exec sessions, the operations of a
// rollout under way).
std::uint64_t simulator_needs(std::uint64_t instances) { return 2 * instances + 2048; }

// The descriptor limit the simulators get (this process's, which they
// inherit); the figure that cannot be reached says what it needs instead.
bool room_for(const char* what, int services, int replicas) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const std::uint64_t instances = static_cast<std::uint64_t>(services) * static_cast<std::uint64_t>(replicas);
  const std::uint64_t needs = simulator_needs(instances);
  if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= needs) return true;
  std::printf("%s %dx%d: no figure: its %llu instances need about %llu open descriptors in the simulator (two per "
              "instance and 2048 for its exchanges), and the limit here is %llu (hard limit %llu); raise it "
              "(ulimit -n) to run it\n",
              what, services, replicas, static_cast<unsigned long long>(instances),
              static_cast<unsigned long long>(needs), static_cast<unsigned long long>(files.rlim_cur),
              static_cast<unsigned long long>(files.rlim_max));
  return false;
}

void steady_pass(int services, int replicas) {
  if (!room_for("steady", services, replicas)) return;
  Setup setup;
  auto& sim = setup.prepared();
  if (!sim.ready()) {
    std::printf("steady %dx%d: simulator did not start\n", services, replicas);
    return;
  }
  kyv_bench::Sim* s = &sim;
  kyv_core::stack::Store store = kyv_core::stack::Store::open(sim.dir() / "stacks");
  auto c = Controller::start_with(s->client(), store, 1s, nullptr, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  c.deploy(stack(services, replicas));
  // Rollouts go a few services at a time: the limit grows with the stack.
  if (!wait_converged(c, replicas, std::max<std::chrono::seconds>(600s, std::chrono::seconds(3 * services * replicas)),
                      &sim)) {
    std::printf("steady %dx%d: did not converge; the simulator holds %ld open descriptors\n", services, replicas,
                sim.open_descriptors());
    c.shutdown();
    return;
  }
  const double converge_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long held = sim.open_descriptors();
  // Let the passes after the rollouts settle, then count a window of them.
  std::this_thread::sleep_for(2s);
  sim.take_log();
  constexpr double kWindow = 10;
  // On standard error, for a profiler to attach to the window.
  std::fprintf(stderr, "steady %dx%d: converged, counting %.0f s of passes\n", services, replicas, kWindow);
  const Cpu cpu0 = cpu_now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kWindow));
  const Cpu used = cpu_now() - cpu0;
  const double cpu = used.total();
  auto log = sim.take_log();
  std::map<std::string, int> kinds;
  int passes = 0;
  for (const auto& r : log) {
    std::string method = r.value("method", "");
    std::string path = r.value("path", "");
    // A worker's pass begins with its one listing of the service (the
    // metrics thread's listing is of every project, without a filter).
    if (method == "GET" && path.rfind("/1.0/instances?recursion=", 0) == 0 && path.find("&filter=") != std::string::npos) {
      ++passes;
    }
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
  // A pass is one service's: its replicas share it.
  const double n = replicas;
  // The interval is 1 s: at one pass per service a second the controller
  // would need cpu_pass x services ms of CPU each second.
  std::printf("steady %dx%d (converged in %.0f s): %d passes in %.0fs (%.1f a second), %.1f incusd requests per pass, "
              "%.2f ms CPU per pass (%.2f user, %.2f system), %.1f%% of a core measured, %.1f%% at one pass per "
              "service a second; per replica %.3f requests, %.1f us CPU\n",
              services, replicas, converge_s, passes, kWindow, passes / kWindow, per_pass, cpu_pass,
              used.user * 1000.0 / passes, used.system * 1000.0 / passes, cpu * 100.0 / kWindow, cpu_pass * services / 10.0, per_pass / n, cpu_pass * 1000.0 / n);
  for (const auto& [k, n] : kinds) std::printf("    %-50s %.2f per pass\n", k.c_str(), static_cast<double>(n) / passes);
  std::printf("    simulator: %ld open descriptors once converged, %.2f per instance\n", held,
              static_cast<double>(held) / (services * replicas));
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

// A deploy of svc0 among `services` services (3 replicas each) beside the
// same deploy of svc0 alone, each on a simulator of its own, in `rounds`
// interleaved rounds: deploy-to-converged of each, and their ratio. Both
// controllers pass every `interval` (the daemon's is 5 s): when the
// services want more passes than the simulator serves, every request of
// the deploy waits behind theirs.
void deploy_beside(int services, int rounds, std::chrono::seconds interval) {
  constexpr int kReplicas = 3;
  if (!room_for("among", services, kReplicas)) return;
  Setup big_setup, alone_setup;
  auto& big = big_setup.prepared();
  auto& alone = alone_setup.prepared();
  if (!big.ready() || !alone.ready()) {
    std::printf("deploy among %d: simulator did not start\n", services);
    return;
  }
  auto big_store = kyv_core::stack::Store::open(big.dir() / "stacks");
  auto alone_store = kyv_core::stack::Store::open(alone.dir() / "stacks");
  auto in_many = Controller::start_with(big.client(), big_store, interval, nullptr, nullptr);
  auto by_itself = Controller::start_with(alone.client(), alone_store, interval, nullptr, nullptr);
  in_many.deploy(stack(services, kReplicas));
  by_itself.deploy(stack(1, kReplicas));
  const auto limit = std::max<std::chrono::seconds>(600s, std::chrono::seconds(3 * services * kReplicas));
  if (!wait_converged(in_many, kReplicas, limit, &big) || !wait_converged(by_itself, kReplicas, 600s, &alone)) {
    std::printf("deploy among %d: did not converge\n", services);
    in_many.shutdown();
    by_itself.shutdown();
    return;
  }
  std::this_thread::sleep_for(2s);
  // One deploy: a new revision of svc0, timed until it serves with all its
  // replicas; the figure in seconds, nothing when it did not get there.
  auto side = [&](const Controller& c, const kyv_bench::Sim& sim, int n) {
    return [&c, &sim, n](int round) -> std::optional<double> {
      auto def = stack(n, kReplicas, round + 1);
      auto t0 = std::chrono::steady_clock::now();
      c.deploy(def);
      auto until = t0 + 300s;
      auto cleared = t0;
      while (!svc0_at(c, def, kReplicas)) {
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        c.wait_status_change(c.status_generation(), 20ms);
        if (std::chrono::steady_clock::now() - cleared > 1s) {
          sim.request("DELETE", "/sim/log");
          cleared = std::chrono::steady_clock::now();
        }
      }
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
  };
  kyv_bench::Rounds r;
  bool ok = kyv_bench::interleave(rounds, r, side(in_many, big, services), side(by_itself, alone, 1));
  in_many.shutdown();
  by_itself.shutdown();
  if (!ok) {
    std::printf("deploy among %d: a deploy did not converge within 300 s\n", services);
    return;
  }
  kyv_bench::print_rounds(
      fmt::format("deploy to converged of one service of {} replicas, passes every {} s", kReplicas, interval.count()),
      fmt::format("among {} services", services), "alone", r, 1e3, "ms", true, "alone / among: at least 0.50x wanted");
}

}  // namespace

// With arguments, only the figures named: "steady:NxM", "up:N", "deploy:M",
// "among:N" (a deploy of one service among N beside it alone, 5 rounds, at
// the daemon's interval of 5 s) or "among:N@S" (passes every S seconds).
int main(int argc, char** argv) {
  // incusd runs under a service unit that lets it hold a million
  // descriptors; thousands of guests (namespaces, pidfds, pipes) and a
  // worker's connections each need more than a login shell's limit. The
  // simulators started here inherit it.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t most = std::max<rlim_t>(files.rlim_max, 1048576);
  rlimit wanted{most, most};
  if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<std::string> which(argv + 1, argv + argc);
  if (which.empty()) {
    which = {"steady:1x1",   "up:1",          "steady:10x3", "up:10",    "up:20",    "steady:30x3", "up:30",
             "steady:100x3", "steady:300x3", "steady:1000x3", "deploy:1", "deploy:3", "among:1000", "among:1000@1"};
  }
  for (const std::string& w : which) {
    int a = 0, b = 0;
    if (std::sscanf(w.c_str(), "steady:%dx%d", &a, &b) == 2) {
      steady_pass(a, b);
    } else if (std::sscanf(w.c_str(), "up:%d", &a) == 1) {
      up_beside(a);
    } else if (std::sscanf(w.c_str(), "deploy:%d", &a) == 1) {
      deploy_latency(a);
    } else if (std::sscanf(w.c_str(), "among:%d@%d", &a, &b) == 2) {
      deploy_beside(a, 5, std::chrono::seconds(b));
    } else if (std::sscanf(w.c_str(), "among:%d", &a) == 1) {
      deploy_beside(a, 5, 5s);
    } else {
      std::fprintf(stderr, "unknown figure %s\n", w.c_str());
      return 2;
    }
  }
  return 0;
}

// The published-port balancer against the direct path, haproxy (mode tcp)
// and socat on loopback: bulk throughput on one connection (iperf3),
// connections per second with a new connection per request (wrk with
// "Connection: close" against nginx) and the latency it adds with
// keep-alive; the connection rate of kyv and haproxy again in interleaved
// rounds, with the spread of the per-round ratio. haproxy runs as many
// threads as kyv's balancer relays with (both printed). Then the controller's
// metrics cycle against the number of instances on the simulator. A small
// program: one line per figure.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/balance.h"
#include "kyv_core/fd.h"
#include "kyv_core/stack/controller/metrics_thread.h"
#include "support/pairs.h"
#include "support/sim.h"
#include "support/port.h"
#include "support/run.h"

extern char** environ;

namespace {

using kyv_bench::output_of;
using kyv_bench::free_port;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kyv_core::balance::SocketAddr;

bool accepts(int port) {
  kyv_core::fd::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Waits until something listens on the port.
bool wait_listening(int port) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (accepts(port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A child process, killed when dropped.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, bool quiet = true) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet) {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

std::optional<double> iperf_gbits(int port) {
  auto out = output_of("iperf3 -c 127.0.0.1 -p " + std::to_string(port) + " -t 4 -J 2>/dev/null");
  auto j = nlohmann::json::parse(out, nullptr, false);
  const nlohmann::json::json_pointer at("/end/sum_received/bits_per_second");
  if (j.is_discarded() || !j.contains(at) || !j.at(at).is_number()) return std::nullopt;
  return j.at(at).get<double>() / 1e9;
}

std::optional<double> wrk_rate(int port, bool close, int seconds = 4) {
  std::string cmd = fmt::format("wrk -t2 -c32 -d{}s ", seconds);
  if (close) cmd += "-H 'Connection: close' ";
  auto out = output_of(cmd + "http://127.0.0.1:" + std::to_string(port) + "/ 2>/dev/null");
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return std::nullopt;
  return std::stod(m[1]);
}

double to_us(const std::string& v, const std::string& unit) {
  double x = std::stod(v);
  if (unit == "ms") return x * 1e3;
  if (unit == "s") return x * 1e6;
  return x;
}

// (p50, p99) in microseconds over one keep-alive connection.
std::optional<std::pair<double, double>> wrk_latency(int port) {
  auto out = output_of("wrk -t1 -c1 -d4s --latency http://127.0.0.1:" + std::to_string(port) + "/ 2>/dev/null");
  std::smatch a, b;
  std::regex p50(R"(\s50%\s+([0-9.]+)(us|ms|s))"), p99(R"(\s99%\s+([0-9.]+)(us|ms|s))");
  if (!std::regex_search(out, a, p50) || !std::regex_search(out, b, p99)) return std::nullopt;
  return std::make_pair(to_us(a[1], a[2]), to_us(b[1], b[2]));
}


// False when a path or a figure of one is missing: no comparison then.
bool balancer_figures() {
  fs::path dir = fs::temp_directory_path() / ("kyv-balancer-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "logs");
  const int http = free_port(), iperf = free_port();
  {
    std::ofstream(dir / "index.html") << "hello\n";
    std::ofstream conf(dir / "nginx.conf");
    conf << "worker_processes 2;\npid " << (dir / "nginx.pid").string() << ";\nerror_log "
         << (dir / "logs/error.log").string() << ";\nevents { worker_connections 4096; }\n"
         << "http { access_log off; keepalive_requests 1000000;\n server { listen 127.0.0.1:" << http
         << " reuseport backlog=4096; root " << dir.string() << "; } }\n";
  }
  Child nginx({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g", "daemon off;"});
  Child iperf_server({"iperf3", "-s", "-p", std::to_string(iperf)});
  if (!wait_listening(http) || !wait_listening(iperf)) {
    std::fprintf(stderr, "balancer: backends did not start (nginx, iperf3)\n");
    return false;
  }

  // Each path forwards two ports: the HTTP one and the iperf3 one.
  struct Path {
    std::string name;
    int http = 0, iperf = 0;
  };
  std::vector<Path> paths = {{"direct", http, iperf}};

  kyv_core::balance::Balancer kyv;
  Path k{"kyv", free_port(), free_port()};
  kyv.set_route("bench-http", *SocketAddr::from("127.0.0.1", static_cast<std::uint16_t>(k.http)),
                {*SocketAddr::from("127.0.0.1", static_cast<std::uint16_t>(http))});
  kyv.set_route("bench-iperf", *SocketAddr::from("127.0.0.1", static_cast<std::uint16_t>(k.iperf)),
                {*SocketAddr::from("127.0.0.1", static_cast<std::uint16_t>(iperf))});
  paths.push_back(k);

  // haproxy relays with as many threads as kyv's balancer; kyv has an
  // accepting thread per route besides.
  const std::size_t threads = kyv_core::balance::relay_threads();
  std::printf("threads: kyv %zu relay threads and one accepting thread per route; haproxy nbthread %zu\n", threads,
              threads);
  Path h{"haproxy", free_port(), free_port()};
  {
    std::ofstream conf(dir / "haproxy.cfg");
    conf << "global\n  maxconn 8000\n  nbthread " << threads << "\ndefaults\n  mode tcp\n  timeout connect 3s\n"
         << "  timeout client 60s\n  timeout server 60s\n"
         << "listen http\n  bind 127.0.0.1:" << h.http << "\n  server b 127.0.0.1:" << http << "\n"
         << "listen iperf\n  bind 127.0.0.1:" << h.iperf << "\n  server b 127.0.0.1:" << iperf << "\n";
  }
  Child haproxy({"haproxy", "-f", (dir / "haproxy.cfg").string(), "-db"});
  paths.push_back(h);

  Path s{"socat", free_port(), free_port()};
  Child socat_http({"socat", "TCP-LISTEN:" + std::to_string(s.http) + ",bind=127.0.0.1,fork,reuseaddr,backlog=4096",
                    "TCP:127.0.0.1:" + std::to_string(http)});
  Child socat_iperf({"socat", "TCP-LISTEN:" + std::to_string(s.iperf) + ",bind=127.0.0.1,fork,reuseaddr",
                     "TCP:127.0.0.1:" + std::to_string(iperf)});
  paths.push_back(s);

  std::map<std::string, double> gbits, rate;
  std::map<std::string, std::pair<double, double>> lat;
  bool whole = true;
  for (const auto& p : paths) {
    if (!wait_listening(p.http) || !wait_listening(p.iperf)) {
      std::fprintf(stderr, "balancer: %s did not start\n", p.name.c_str());
      whole = false;
      continue;
    }
    if (auto g = iperf_gbits(p.iperf)) gbits[p.name] = *g;
    if (auto r = wrk_rate(p.http, true)) rate[p.name] = *r;
    if (auto l = wrk_latency(p.http)) lat[p.name] = *l;
  }
  for (const auto& p : paths) {
    if (gbits.count(p.name)) std::printf("throughput %-8s %8.2f Gbit/s\n", p.name.c_str(), gbits[p.name]);
  }
  for (const auto& p : paths) {
    if (rate.count(p.name)) std::printf("conn-rate  %-8s %8.0f conn/s (Connection: close)\n", p.name.c_str(), rate[p.name]);
  }
  for (const auto& p : paths) {
    if (!lat.count(p.name)) continue;
    auto [p50, p99] = lat[p.name];
    double d50 = lat.count("direct") ? p50 - lat["direct"].first : 0;
    double d99 = lat.count("direct") ? p99 - lat["direct"].second : 0;
    std::printf("latency    %-8s p50 %7.1f us p99 %7.1f us (added p50 %+6.1f us, p99 %+6.1f us)\n", p.name.c_str(),
                p50, p99, d50, d99);
  }
  if (gbits.count("kyv") && gbits.count("haproxy") && gbits["haproxy"] > 0) {
    std::printf("ratio throughput kyv/haproxy %.2f (target >= 0.80)\n", gbits["kyv"] / gbits["haproxy"]);
  }
  if (rate.count("kyv") && rate.count("haproxy") && rate["haproxy"] > 0) {
    std::printf("ratio conn-rate  kyv/haproxy %.2f (one run; the rounds below are the figure)\n",
                rate["kyv"] / rate["haproxy"]);
  }
  if (gbits.count("kyv") && gbits.count("socat") && gbits["socat"] > 0) {
    std::printf("ratio throughput kyv/socat   %.2f\n", gbits["kyv"] / gbits["socat"]);
  }
  if (rate.count("kyv") && rate.count("socat") && rate["socat"] > 0) {
    std::printf("ratio conn-rate  kyv/socat   %.2f\n", rate["kyv"] / rate["socat"]);
  }
  if (rate.count("kyv") && rate.count("haproxy")) {
    kyv_bench::Rounds conn;
    auto side = [](int port) { return [port](int) { return wrk_rate(port, true, 3); }; };
    if (kyv_bench::interleave(6, conn, side(k.http), side(h.http))) {
      kyv_bench::print_rounds("conn-rate (Connection: close)", "kyv", "haproxy", conn, 1, "conn/s", false,
                              "target >= 1.00");
    } else {
      std::fprintf(stderr, "balancer: a conn-rate round gave no figure\n");
      whole = false;
    }
  }
  kyv.clear();
  std::error_code ec;
  fs::remove_all(dir, ec);
  for (const auto& p : paths) {
    if (!gbits.count(p.name) || !rate.count(p.name) || !lat.count(p.name)) {
      std::fprintf(stderr, "balancer: %s gave no figure for each of iperf3 and wrk\n", p.name.c_str());
      whole = false;
    }
  }
  return whole;
}

bool metrics_figures() {
  for (int n : {10, 100, 500}) {
    kyv_bench::Sim sim("kyv-metrics-bench");
    if (!sim.ready()) {
      std::fprintf(stderr, "metrics: the simulator did not start\n");
      return false;
    }
    sim.request("POST", "/sim/images", nlohmann::json{{"aliases", {"base"}}, {"type", "container"}}.dump());
    for (int i = 0; i < n; ++i) {
      sim.request("POST", "/sim/instances",
                  nlohmann::json{{"name", fmt::format("i{}", i)},
                                 {"project", "default"},
                                 {"status", "Stopped"},
                                 {"type", "container"},
                                 {"config", {{"user.kyv.stack", "bench"}}}}
                      .dump());
    }
    fs::path state = fs::temp_directory_path() / ("kyv-metrics-bench-" + std::to_string(::getpid()));
    auto inner = std::make_shared<kyv_core::stack::controller::Inner>(
        sim.client(), kyv_core::stack::Store::open(state), 5s, nullptr, nullptr, nullptr);
    kyv_core::metrics::Sampler sampler;
    kyv_core::metrics_history::orgs::OrgSet orgs;
    kyv_core::stack::controller::metrics_cycle(*inner, sampler, orgs);  // warm
    const int cycles = 10;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) kyv_core::stack::controller::metrics_cycle(*inner, sampler, orgs);
    auto each = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / cycles;
    std::printf("metrics cycle %4d instances %8.2f ms\n", n, each);
    std::error_code ec;
    fs::remove_all(state, ec);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string only = argc > 1 ? argv[1] : "";
  bool ok = true;
  if (only.empty() || only == "balancer") ok = balancer_figures() && ok;
  if (only.empty() || only == "metrics") ok = metrics_figures() && ok;
  return ok ? 0 : 1;
}

// kyv tui at rest and under keys, beside htop on a pseudo-terminal of the
// same size: bytes written to the terminal and CPU time per second over 30
// idle seconds, and the time from a `j` to the moved selection on the
// emulated screen (p50, p99). The dashboard reads 20 stacks of 3 replicas
// and 30 sandboxes from a stand-in for the daemon's stack tools, and the
// sandboxes' incusd is the simulator.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/fd.h"
#include "kyv_core/process.h"
#include "support/sim.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json overview() {
  json stacks = json::array();
  for (int s = 0; s < 20; ++s) {
    json instances = json::array();
    for (int r = 1; r <= 3; ++r) {
      instances.push_back({{"name", fmt::format("st{:02}-app-{}", s, r)}, {"slot", r}, {"status", "Running"},
                           {"health", "healthy"}, {"cpu_pct", 1.5}, {"cpu_history", {1, 2, 1}}});
    }
    stacks.push_back({{"name", fmt::format("st{:02}", s)}, {"org", "default"}, {"converged", true},
                      {"services", {{{"service", "app"}, {"replicas", 3}, {"running", 3}, {"healthy", 3},
                                     {"state", "converged"}, {"instances", instances}}}}});
  }
  json sandboxes = json::array();
  for (int i = 0; i < 30; ++i) {
    sandboxes.push_back({{"name", fmt::format("sb{:02}", i)}, {"status", i % 2 ? "Stopped" : "Running"},
                         {"kind", "container"}, {"project", "default"}, {"labels", json::object()},
                         {"cpu_history", {1, 2, 3}}, {"cpu_pct", 2.0}, {"mem_bytes", 1 << 24}});
  }
  return {{"kyv", "1.8.0"},
          {"host", {{"hostname", "bench"}, {"cpus", 8}, {"cpu_pct", 10}, {"cpu_history", {5, 10, 15}},
                    {"mem_used", 1ll << 32}, {"mem_total", 1ll << 34}, {"disk_used", 1ll << 35},
                    {"disk_total", 1ll << 37}, {"load1", 0.3}}},
          {"stacks", stacks},
          {"sandboxes", sandboxes},
          {"events_seq", 0}};
}

// The daemon's stack tools as the dashboard calls them: an overview, and an
// event feed that holds each call open for its wait with nothing new.
class StandIn {
 public:
  explicit StandIn(std::string path) : path_(std::move(path)), answer_(overview().dump()) {
    fd_ = kyv_core::fd::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ::unlink(path_.c_str());
    ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_.get(), 64) == 0;
    thread_ = std::thread([this] { loop(); });
  }
  ~StandIn() {
    stop_ = true;
    thread_.join();
    for (auto& t : workers_) t.join();
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    kyv_core::fd::UniqueFd conn(c);
    std::string req;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (req.size() < need) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
      auto head = req.find("\r\n\r\n");
      if (head != std::string::npos && need == std::string::npos) {
        auto cl = req.find("Content-Length: ");
        if (cl == std::string::npos) cl = req.find("content-length: ");
        need = head + 4 + (cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16)));
      }
    }
    json body = json::parse(req.substr(req.find("\r\n\r\n") + 4), nullptr, false);
    std::string tool = body.is_object() ? body.value("/params/name"_json_pointer, std::string()) : "";
    std::string content = "{}";
    if (tool == "overview") content = answer_;
    if (tool == "events") {
      for (int i = 0; i < 30 && !stop_; ++i) std::this_thread::sleep_for(100ms);
      content = R"({"seq":0,"events":[]})";
    }
    std::string text = fmt::format(R"({{"jsonrpc":"2.0","id":1,"result":{{"structuredContent":{}}}}})", content);
    std::string out = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                  "Content-Length: {}\r\n\r\n{}",
                                  text.size(), text);
    (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  std::string path_, answer_;
  kyv_core::fd::UniqueFd fd_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

json drive(const json& script, const std::string& dir) {
  std::string path = dir + "/script.json";
  std::ofstream(path) << script.dump();
  auto done = kyv_core::process::run_collected({"/usr/bin/python3", KYV_TUI_DRIVER, KYV_BINARY, path});
  if (!done || done->status != 0) return json();
  return json::parse(done->out, nullptr, false);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_TuiBesideHtop(benchmark::State& state) {
  kyv_core::process::init();
  kyv_bench::Sim sim("kyv-tui-bench");
  if (!sim.ready()) {
    state.SkipWithError("the simulator did not start");
    return;
  }
  kyv_core::client::Client c;
  c.socket = sim.socket();
  for (int i = 0; i < 30; ++i) {
    json inst{{"name", fmt::format("sb{:02}", i)}, {"project", "default"},
              {"status", i % 2 ? "Stopped" : "Running"}, {"type", "container"}};
    c.raw_bytes("POST", "/sim/instances", inst.dump(), {}, 10s);
  }
  std::string dir = sim.socket().parent_path().string();
  StandIn daemon(dir + "/serve.sock");
  if (!daemon.ok()) {
    state.SkipWithError("the stand-in did not listen");
    return;
  }
  json env{{"INCUS_SOCKET", sim.socket().string()}, {"KYV_SERVE_SOCKET", dir + "/serve.sock"}};
  json keys = json::array();
  for (int i = 1; i < 20; ++i) keys.push_back({{"latency", "j"}, {"until", fmt::format("st{:02}", i)}});
  for (int i = 18; i >= 0; --i) keys.push_back({{"latency", "k"}, {"until", fmt::format("st{:02}", i)}});
  json tui_steps = json::array({{{"wait", "STACKS"}}, {{"wait_reversed", "st00"}}, {{"idle", 30}}});
  for (auto& k : keys) tui_steps.push_back(k);
  tui_steps.push_back({{"keys", "q"}});
  json htop_steps = json::array({{{"wait", "PID"}}, {{"idle", 30}}, {{"keys", "q"}}});
  for (auto _ : state) {
    json tui = drive({{"cols", 120}, {"rows", 40}, {"env", env}, {"steps", tui_steps}}, dir);
    json htop = drive({{"cols", 120}, {"rows", 40}, {"argv", {"htop"}}, {"steps", htop_steps}}, dir);
    if (!tui.is_object() || !htop.is_object() || !tui["failed"].is_null() || !htop["failed"].is_null() ||
        !tui.contains("idle") || !htop.contains("idle")) {
      std::fprintf(stderr, "kyv tui: %s\nhtop: %s\n", tui.is_object() ? tui["failed"].dump(1).c_str() : "no answer",
                   htop.is_object() ? htop["failed"].dump(1).c_str() : "no answer");
      state.SkipWithError("a driver run failed");
      return;
    }
    std::vector<double> lat = tui["latency"].get<std::vector<double>>();
    state.counters["tui_bytes_per_s"] = tui["idle"]["bytes_per_s"].get<double>();
    state.counters["htop_bytes_per_s"] = htop["idle"]["bytes_per_s"].get<double>();
    state.counters["tui_cpu_ms_per_s"] = tui["idle"]["cpu_per_s"].get<double>() * 1000;
    state.counters["htop_cpu_ms_per_s"] = htop["idle"]["cpu_per_s"].get<double>() * 1000;
    state.counters["j_p50_ms"] = percentile(lat, 0.50) * 1000;
    state.counters["j_p99_ms"] = percentile(lat, 0.99) * 1000;
  }
}
BENCHMARK(BM_TuiBesideHtop)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

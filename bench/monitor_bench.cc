// The monitors' HTTP client beside curl on loopback, in one run: HTTPS GETs
// of nginx (the test CA trusted through the TLS seam) by eight concurrent
// callers, checks per second and p50/p99 latency, next to curl run eight
// at a time (xargs -P8) over the same URL; and, for information, one
// `record` (load, observe, insert, save) at 200 monitors in one org.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_apps/monitor/probe.h"
#include "kyv_apps/monitor/service.h"
#include "kyv_core/process.h"
#include "support/main.h"
#include "support/port.h"
#include "support/run.h"

// POSIX leaves this declaration to the program; it is passed to posix_spawn so that nginx inherits
// the environment.
extern char** environ;

namespace {

using kyv_bench::output_of;
using kyv_bench::free_port;

namespace fs = std::filesystem;
namespace probe = kyv_apps::monitor::probe;

// A TLS nginx with its own throwaway CA. The constructor goes in a fixed order: certificates,
// port, configuration, spawn, trust roots, then polling until the server answers.
struct Nginx {
  fs::path dir = fs::temp_directory_path() / fmt::format("kyv-monitor-bench-{}", ::getpid());
  int port = 0;
  pid_t pid = -1;
  std::string url;
  kyv_core::net::TlsConfigPtr tls;

  Nginx() {
    fs::create_directories(dir / "logs");
    const std::string d = dir.string();
    const char* ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    output_of(fmt::format("cd {0} && openssl req -x509 {1} -keyout ca.key -out ca.crt -days 2 -subj /CN=ca 2>/dev/null && "
                    "openssl req {1} -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null && "
                    "printf 'subjectAltName=IP:127.0.0.1' > san.ext && "
                    "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
                    "-extfile san.ext 2>/dev/null",
                    d, ec));
    port = free_port();
    url = fmt::format("https://127.0.0.1:{}/health", port);
    // {0} is the directory and {1} the port; doubled braces come out as the single ones nginx
    // needs. The fixed return answers without reading a file, which keeps the server's share of
    // each check small.
    std::ofstream(dir / "nginx.conf") << fmt::format(R"(
worker_processes 2;
pid {0}/nginx.pid;
error_log {0}/logs/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  server {{
    listen 127.0.0.1:{1} ssl;
    ssl_certificate {0}/server.crt;
    ssl_certificate_key {0}/server.key;
    location / {{ return 200 'ok\n'; }}
  }}
}}
)",
                                                     d, port);
    // With the daemon off, nginx stays in the spawned process, so pid is the one the destructor
    // can signal and wait for.
    std::vector<std::string> argv{"/usr/sbin/nginx", "-p", d, "-c", (dir / "nginx.conf").string(), "-g",
                                  "daemon off;"};
    std::vector<char*> args;
    // These pointers refer to the strings in argv, which must stay alive and unchanged until the
    // spawn; the list ends with a null as exec requires.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
    std::ifstream in(dir / "ca.crt");
    std::stringstream pem;
    pem << in.rdbuf();
    auto roots = kyv_core::net::RootStore::from_pem(pem.str());
    if (roots) tls = kyv_core::net::tls_with_roots(*roots);
    // Up to 200 tries, 20 ms apart, so about four seconds plus curl's own time. The constructor
    // returns either way; a server that is not up shows as failed probes in ProbeHttps8.
    for (int i = 0; i < 200; ++i) {
      if (output_of(fmt::format("curl -s -o /dev/null --cacert {}/ca.crt -w '%{{http_code}}' {}", d, url)) == "200") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Nginx() {
    // The check matters because kill with -1 would signal every process the user may signal.
    // SIGQUIT asks nginx to finish gracefully, and waiting for it comes before its directory is
    // deleted.
    if (pid > 0) {
      ::kill(pid, SIGQUIT);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }
};

Nginx& nginx() {
  kyv_core::process::init();
  static Nginx n;
  return n;
}

// seconds is the wall time of the whole batch, so the rate shows the effect of concurrency, which
// a sum of latencies would hide. With 800 samples p50 is index 400 and p99 index 792.
void report(benchmark::State& state, std::vector<double> ms, double seconds) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["checks_per_s"] = static_cast<double>(ms.size()) / seconds;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// Both sides make the same 8 * 100 = 800 requests.
constexpr int kCallers = 8;
constexpr int kPerCaller = 100;

void ProbeHttps8(benchmark::State& state) {
  auto& n = nginx();
  for (auto _ : state) {
    std::vector<double> all;
    std::mutex mu;
    std::atomic<int> failed{0};
    // Taken before the threads exist, so starting them counts, as starting xargs does on the curl
    // side.
    auto began = std::chrono::steady_clock::now();
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      // The threads capture the loop's locals by reference, so they must all be joined before
      // those go out of scope.
      callers.emplace_back([&] {
        probe::HttpProbe p;
        p.url = n.url;
        p.tls = n.tls;
        p.allow_private = true;
        // Each caller collects its own timings and merges them once at the end, so waiting for the
        // lock never enters a latency.
        std::vector<double> mine;
        for (int i = 0; i < kPerCaller; ++i) {
          auto t0 = std::chrono::steady_clock::now();
          auto a = probe::http(p);
          // No answer and any status but 200 both count as failures; one of them is enough to mark
          // the run as an error.
          if (!a || a->status != 200) ++failed;
          mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        std::lock_guard lock(mu);
        all.insert(all.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : callers) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (failed) state.SkipWithError("a probe failed");
    report(state, all, secs);
  }
}
BENCHMARK(ProbeHttps8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void CurlHttps8(benchmark::State& state) {
  auto& n = nginx();
  for (auto _ : state) {
    auto began = std::chrono::steady_clock::now();
    // seq only supplies 800 input lines: -I makes xargs start one curl for each, and the number
    // itself is not used.
    auto out = output_of(fmt::format("seq {} | xargs -P{} -I{{}} curl -s -o /dev/null --cacert {}/ca.crt -w "
                               "'%{{http_code}} %{{time_total}}\\n' {}",
                               kCallers * kPerCaller, kCallers, n.dir.string(), n.url));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Latencies come from curl's time_total, in seconds and without process start, while secs
    // covers starting every process. A line "200 0.0045" becomes 4.5 ms.
    std::vector<double> ms;
    std::istringstream in(out);
    int code = 0;
    double total = 0;
    while (in >> code >> total) ms.push_back(total * 1000);
    report(state, ms, secs);
  }
}
BENCHMARK(CurlHttps8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One recorded check at 200 monitors in one org (for information).
void Record200(benchmark::State& state) {
  auto dir = fs::temp_directory_path() / fmt::format("kyv-monitor-record-{}", ::getpid());
  {
    kyv_apps::monitor::service::Options o;
    o.root = dir;
    // Scoped to this block, so the monitors are destroyed before their directory is removed.
    kyv_apps::monitor::service::Monitors m(std::move(o));
    auto org = kyv_core::org::OrgId::default_org();
    std::vector<kyv_apps::monitor::Monitor> list;
    for (int i = 0; i < 200; ++i) {
      auto mon = kyv_apps::monitor::Monitor::make(fmt::format("m{}", i), kyv_apps::monitor::Kind::Http);
      mon.url = "http://127.0.0.1:9/";
      list.push_back(mon);
    }
    m.save(org, list);
    std::uint64_t at = 1'700'000'000'000;
    std::size_t i = 0;
    for (auto _ : state) {
      // The outcome is made up here and no request is sent, so only the recording is measured.
      kyv_apps::monitor::target::Outcome out;
      // Time moves on by one second per record and the monitors take turns, so each one gets a
      // result every 200 s of simulated time.
      out.at = at += 1000;
      out.ok = true;
      out.status = 200;
      out.latency_ms = 3;
      m.record(org, list[i++ % list.size()], out);
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(Record200)->Unit(benchmark::kMicrosecond);

}  // namespace

KYV_BENCH_MAIN()

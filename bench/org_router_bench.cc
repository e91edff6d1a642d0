// The control plane's org router on a simulated fleet (a control plane and
// three `kyv serve --agent` servers, each on its own simulator): a routed
// read beside nginx sending the same request to the same agent with the
// control plane's client certificate and assertion; a forwarded forge
// webhook beside nginx proxying the same POST; and a fan-out stack_list over
// the three servers beside three sequential direct calls. Median and p99
// over 200 requests each.
#include <signal.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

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

// Times requests against one shared Lab, which lab() builds on first use and keeps until the
// process exits. The Lab constructor issues certificates, records and starts three agents, then
// starts the control plane, creates the org acme on agent a and puts nginx in front of that agent.
// Each benchmark hands timed a closure that makes one round and says whether it succeeded. timed
// skips the benchmark if the Lab is not ready, otherwise it clocks each round and passes the
// samples to report. status_ok keeps the answer it checks in Lab::last, from which timed prints
// the first failure.
struct Agent {
  std::string name;
  kyv_bench::Sim sim{"kyv-router-bench-sim"};
  // Picked once, so that the address the agent listens on and the port in its fleet record agree.
  std::uint16_t port = kyv_bench::free_port();
  pid_t pid = -1;
};

// Builds a whole request as text. `extra` goes in right before Content-Length, so it must be empty
// or complete header lines that each end in CRLF. A body of "{}" gives Content-Length: 2.
std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n{}Content-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     path, extra, body.size(), body);
}

struct Lab {
  fs::path dir;
  // Declared before `control`, so it is destroyed after it.
  kyv_bench::Sim control_sim{"kyv-router-bench-cp"};
  kyv_bench::Serve control;
  // Opened on the control plane's state directory. The bench uses it directly to issue
  // certificates, add records, poll heartbeats and make the direct calls.
  std::shared_ptr<servers::Servers> fleet;
  // agents[0] is "a", the one that holds acme and that nginx proxies to.
  std::vector<std::unique_ptr<Agent>> agents;
  int nginx_port = kyv_bench::free_port();
  pid_t nginx = -1;
  // Stays false when the constructor returns early, which timed turns into a skipped benchmark.
  bool ready = false;
  // The last answer read, for the report of a failure.
  std::string last;

  Lab() {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kyv-router-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    control.state = dir / "control";
    fs::create_directories(control.state);
    fleet = servers::Servers::open(control.state);
    for (const char* name : {"a", "b", "c"}) {
      auto a = std::make_unique<Agent>();
      a->name = name;
      const fs::path tls = dir / (a->name + "-tls");
      const fs::path state = dir / a->name;
      fs::create_directories(tls);
      const auto [cert, key] = fleet->ca().issue_server(a->name, "127.0.0.1");
      // Each temporary stream closes at the end of its statement, so the three files are complete
      // before the agent is spawned.
      std::ofstream(tls / "ca.crt") << fleet->ca().cert_pem();
      std::ofstream(tls / "tls.crt") << cert;
      std::ofstream(tls / "tls.key") << key;
      servers::ServerRecord r;
      r.name = a->name;
      r.address = "127.0.0.1";
      r.port = a->port;
      // Taken from the very certificate written to tls.crt above; issuing a new one means updating
      // the record too.
      r.fingerprint = servers::pki::fingerprint_pem(cert);
      fleet->add_record(r);
      // Every path and the Incus socket belong to this agent alone, so three agents can run on one
      // host without sharing state.
      a->pid = kyv_bench::spawn_with(
          {KYV_BINARY, "serve", "--agent", "--agent-listen", fmt::format("127.0.0.1:{}", a->port), "--agent-tls",
           tls.string(), "--state-dir", state.string(), "--serve-socket", (state / "serve.sock").string()},
          {"INCUS_SOCKET=" + a->sim.socket().string(), "KYV_DNS_DIR=" + (state / "dns").string(),
           "KYV_SECRETS_CONFIG=" + (state / "secrets.toml").string(), "HOME=" + state.string(), "PATH=/usr/bin:/bin"},
          "/dev/null", "/dev/null");
      if (!answers(a->name)) return;
      agents.push_back(std::move(a));
    }
    // Started only after all three servers are recorded and have answered a heartbeat.
    if (!control.start(control_sim)) return;
    // acme on a through the router, as a platform admin would make it.
    if (control.call("org_create", R"({"org":"acme","server":"a"})").find("HTTP/1.1 200") != 0) return;
    ready = start_nginx();
  }

  // Polls the heartbeat for up to 60 seconds. An Error is taken as not up yet and tried again
  // after 20 ms; any call that returns counts as up.
  bool answers(const std::string& name) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      try {
        fleet->client(name).internal("GET", "/internal/v1/heartbeat", std::nullopt, std::chrono::seconds(5));
        return true;
      } catch (const kyv_core::error::Error&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return false;
  }

  // nginx in front of a, with the control plane's client identity and the
  // local user's assertion, one upstream connection per request as the
  // control plane makes. It does not check a's certificate (its name check
  // knows no IP addresses), which only makes it faster.
  bool start_nginx() {
    const fs::path pki = control.state / "servers" / "pki";
    const fs::path prefix = dir / "nginx";
    // nginx does not create the directory of its error log, and its stderr is redirected there as
    // well.
    fs::create_directories(prefix / "logs");
    // Made once and written into the configuration, so nginx sends the same header with every
    // request.
    const std::string assertion = servers::wire::Assertion::for_caller(Caller{Caller::Local{0}})->header();
    // Doubled braces come out as single ones in the file. `daemon off` keeps nginx as the spawned
    // process, so the pid kept here is the one to signal and wait for. The temp paths lie under
    // the prefix, away from the system's directories. With session reuse off, each upstream
    // connection makes a full TLS handshake.
    std::ofstream(prefix / "nginx.conf") << fmt::format(
        "daemon off;\nworker_processes 1;\npid {0}/nginx.pid;\nerror_log {0}/logs/error.log;\n"
        "events {{ worker_connections 1024; }}\n"
        "http {{\n  access_log off;\n  client_body_temp_path {0}/body;\n  proxy_temp_path {0}/proxy;\n"
        "  fastcgi_temp_path {0}/fcgi;\n  uwsgi_temp_path {0}/uwsgi;\n  scgi_temp_path {0}/scgi;\n"
        "  server {{\n    listen 127.0.0.1:{1};\n    location / {{\n"
        "      proxy_pass https://127.0.0.1:{2};\n"
        "      proxy_ssl_certificate {3}/client.crt;\n      proxy_ssl_certificate_key {3}/client.key;\n"
        "      proxy_ssl_trusted_certificate {3}/ca.crt;\n      proxy_ssl_verify off;\n"
        "      proxy_ssl_session_reuse off;\n"
        "      proxy_set_header Authorization \"{4}\";\n    }}\n  }}\n}}\n",
        prefix.string(), nginx_port, agents[0]->port, pki.string(), assertion);
    nginx = kyv_bench::spawn_with({"/usr/sbin/nginx", "-p", prefix.string(), "-c", (prefix / "nginx.conf").string()},
                                  {"PATH=/usr/bin:/bin"}, "/dev/null", (prefix / "logs" / "stderr.log").string());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      // Any non-empty answer ends the wait, whatever its status: this only shows that nginx is
      // accepting requests.
      if (!kyv_bench::round_trip(kyv_bench::dial_tcp(nginx_port), post("/orgs/acme/api/v1/tools/sandbox_list", "{}"))
               .empty()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Ends the processes before their files: each child is waited for, so none still writes below
  // `dir` when it is removed. The simulators are members and go only after this body has run.
  ~Lab() {
    // The guard matters because kill with pid -1 would signal every process the user may signal.
    if (nginx > 0) {
      ::kill(nginx, SIGTERM);
      ::waitpid(nginx, nullptr, 0);
    }
    control.stop();
    for (auto& a : agents) {
      ::kill(a->pid, SIGTERM);
      ::waitpid(a->pid, nullptr, 0);
    }
    // With an error_code, remove_all reports a failed removal there and does not throw a
    // filesystem error out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A failed setup is not retried, since the static is built once. The Lab constructor must not call
// this or status_ok, because re-entering the initialization of a local static is undefined.
Lab& lab() {
  static Lab l;
  return l;
}

// Takes the samples by value because it sorts them. With 200 samples the median is index 100, the
// upper of the two middle ones, and p99 is index 200 * 99 / 100 = 198, the second slowest.
void report(benchmark::State& state, std::vector<double> ms, std::size_t failed) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["failed"] = static_cast<double>(failed);
}

// `once` gets the Lab and returns whether its round succeeded. A failed round is counted, and its
// time still goes into the samples.
template <class F>
void timed(benchmark::State& state, F&& once) {
  Lab& l = lab();
  if (!l.ready) {
    state.SkipWithError("the simulated fleet did not come up");
    return;
  }
  std::vector<double> ms;
  std::size_t failed = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // The counter is touched only on a failure, so just the first one is printed, cut to 400
    // characters.
    if (!once(l) && failed++ == 0) std::fprintf(stderr, "first failure: %s\n", l.last.substr(0, 400).c_str());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  report(state, std::move(ms), failed);
}

// Stores the answer whatever its status, then compares only the start of the status line.
bool status_ok(const std::string& answer, std::string_view status = "200") {
  lab().last = answer;
  return answer.starts_with(fmt::format("HTTP/1.1 {}", status));
}

const std::string kWebhook = R"({"ref":"refs/heads/main","after":"0123abcd"})";
const std::string kWebhookHeaders = "X-GitHub-Event: push\r\nX-Hub-Signature-256: sha256=00\r\n";

void BM_RoutedRead(benchmark::State& state) {
  timed(state, [](Lab& l) { return status_ok(l.control.call("sandbox_list", R"({"org":"acme"})")); });
}
// The fixed count gives report its 200 samples. Real time is used because the work happens in
// other processes, which this one's CPU time would miss.
BENCHMARK(BM_RoutedRead)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NginxRead(benchmark::State& state) {
  timed(state, [](Lab& l) {
    // Here the org is part of the path, while the routed read names it in the arguments.
    return status_ok(kyv_bench::round_trip(kyv_bench::dial_tcp(l.nginx_port),
                                           post("/orgs/acme/api/v1/tools/sandbox_list", "{}")));
  });
}
BENCHMARK(BM_NginxRead)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

// Whatever the agent answers (no such app there) is relayed either way.
void BM_ForwardedWebhook(benchmark::State& state) {
  timed(state, [](Lab& l) {
    const auto a = kyv_bench::round_trip(kyv_bench::dial_tcp(l.control.port),
                                         post("/api/v1/webhooks/acme/shop", kWebhook, kWebhookHeaders));
    // Only an empty answer or a 502 is a failure; any other status means the delivery was
    // answered.
    return !a.empty() && !status_ok(a, "502");
  });
}
BENCHMARK(BM_ForwardedWebhook)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same delivery for an org this host holds: what the control plane's own
// webhook handling and its audit row cost without any forwarding.
void BM_LocalWebhook(benchmark::State& state) {
  timed(state, [](Lab& l) {
    const auto a = kyv_bench::round_trip(kyv_bench::dial_tcp(l.control.port),
                                         post("/api/v1/webhooks/default/shop", kWebhook, kWebhookHeaders));
    return !a.empty() && !status_ok(a, "502");
  });
}
BENCHMARK(BM_LocalWebhook)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NginxWebhook(benchmark::State& state) {
  timed(state, [](Lab& l) {
    // proxy_pass has no path of its own, so nginx hands this one to the agent unchanged. nginx
    // itself answers 502 when it cannot reach its upstream.
    const auto a = kyv_bench::round_trip(kyv_bench::dial_tcp(l.nginx_port),
                                         post("/api/v1/webhooks/acme/shop", kWebhook, kWebhookHeaders));
    return !a.empty() && !status_ok(a, "502");
  });
}
BENCHMARK(BM_NginxWebhook)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FanOutStackList(benchmark::State& state) {
  timed(state, [](Lab& l) {
    const auto a = l.control.call("stack_list", "{}");
    // A 200 is not enough: an answer that mentions "unreachable" would have timed fewer than three
    // servers.
    return status_ok(a) && a.find("\"unreachable\"") == std::string::npos;
  });
}
BENCHMARK(BM_FanOutStackList)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ThreeDirectStackLists(benchmark::State& state) {
  // Built once, outside the timed rounds, and captured by reference; it outlives the call to
  // timed.
  const auto cp = servers::wire::Assertion::for_caller(Caller{Caller::Local{0}});
  timed(state, [&cp](Lab& l) {
    try {
      // One after the other, so a round costs the sum of the three calls. The first Error ends the
      // round as failed.
      for (const auto& a : l.agents) {
        auto out = l.fleet->client(a->name).call("stack_list", nlohmann::json::object(), *cp, std::nullopt,
                                                 std::nullopt, std::chrono::seconds(15));
        benchmark::DoNotOptimize(out);
      }
      return true;
    } catch (const kyv_core::error::Error&) {
      return false;
    }
  });
}
BENCHMARK(BM_ThreeDirectStackLists)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

KYV_BENCH_MAIN()

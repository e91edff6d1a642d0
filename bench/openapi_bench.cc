// The OpenAPI document in one run: GET /api/v1/openapi.json on a --listen
// address of kyv serve with its full registry (built anew per request),
// driven by wrk, beside nginx serving the same bytes as a static file; and
// the in-process build of the document over the same tools.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_server/server/openapi.h"
#include "support/main.h"
#include "support/port.h"
#include "support/serve.h"
#include "support/sim.h"

extern char** environ;

namespace {

using kyv_bench::output_of;
using kyv_bench::number_after;
using kyv_bench::ms_of;

namespace fs = std::filesystem;
namespace mcp = kyv_server::server::mcp;
using nlohmann::json;

std::string body_of(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// kyv serve, nginx with the served document as a file, and the daemon's
// tools as records for the in-process build.
struct Peers {
  kyv_bench::Sim sim{"kyv-openapi-bench"};
  fs::path dir = fs::temp_directory_path() / fmt::format("kyv-openapi-bench-{}", ::getpid());
  kyv_bench::Serve serve;
  int nginx_port = kyv_bench::free_port();
  pid_t nginx = -1;
  std::vector<mcp::Tool> tools;
  std::size_t bytes = 0;
  bool ready = false;

  Peers() {
    fs::create_directories(dir / "logs");
    fs::create_directories(dir / "www/api/v1");
    serve.state = dir / "state";
    if (!sim.ready() || !serve.start(sim)) return;
    const std::string get = "GET {} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    const std::string doc = body_of(kyv_bench::round_trip(kyv_bench::dial_tcp(serve.port),
                                                          fmt::format(fmt::runtime(get), "/api/v1/openapi.json")));
    bytes = doc.size();
    std::ofstream(dir / "www/api/v1/openapi.json") << doc;
    // Chunked or not, the listing is JSON once the transfer framing is off;
    // the unix socket lists every tool.
    json listed = json::parse(
        body_of(kyv_bench::round_trip(kyv_bench::dial_unix(serve.socket()), fmt::format(fmt::runtime(get), "/api/v1/tools"))),
        nullptr, false);
    if (listed.is_object()) {
      for (const auto& t : listed["tools"]) {
        auto tool = mcp::Tool::make(t["name"].get<std::string>(), t.value("description", ""), t["inputSchema"],
                                    [](json a, const mcp::Caller&) { return a; });
        if (t.contains("title")) tool.title = t["title"].get<std::string>();
        tools.push_back(std::move(tool));
      }
    }
    std::ofstream(dir / "nginx.conf") << fmt::format(R"(
worker_processes auto;
pid {0}/nginx.pid;
error_log {0}/logs/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  types {{ application/json json; }}
  server {{
    listen 127.0.0.1:{1};
    root {0}/www;
  }}
}}
)",
                                                     dir.string(), nginx_port);
    std::vector<std::string> argv{"/usr/sbin/nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g",
                                  "daemon off;"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::posix_spawn(&nginx, args[0], nullptr, nullptr, args.data(), environ);
    for (int i = 0; i < 500; ++i) {
      if (output_of(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/api/v1/openapi.json",
                          nginx_port)) == "200") {
        ready = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Peers() {
    if (nginx > 0) {
      ::kill(nginx, SIGQUIT);
      ::waitpid(nginx, nullptr, 0);
    }
    serve.stop();
    fs::remove_all(dir);
  }
};

Peers& peers() {
  static Peers p;
  return p;
}

struct Wrk {
  double rate = 0, p99_ms = 0, non_2xx = 0, errors = 0;
};

// One wrk run; `close` sends "Connection: close", a new connection per
// request as kyv serve answers every request.
Wrk wrk(int port, int connections, bool close) {
  const int threads = std::min(connections, 4);
  const std::string out = output_of(fmt::format("wrk -t{} -c{} -d4s --latency {}http://127.0.0.1:{}/api/v1/openapi.json 2>&1",
                                                threads, connections, close ? "-H 'Connection: close' " : "", port));
  Wrk w;
  w.rate = number_after(out, R"(Requests/sec:\s+([0-9.]+))");
  w.p99_ms = ms_of(out, "99%");
  w.non_2xx = number_after(out, R"(Non-2xx or 3xx responses:\s+([0-9]+))");
  w.errors = number_after(out, R"(Socket errors: connect ([0-9]+))") + number_after(out, R"(read ([0-9]+), write)") +
             number_after(out, R"(timeout ([0-9]+))");
  return w;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double least(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// kyv serve, nginx and nginx with a new connection per request, interleaved
// round by round at state.range(0) connections: the machine's load falls
// on all three alike.
void BM_OpenapiGet(benchmark::State& state) {
  auto& p = peers();
  if (!p.ready) {
    state.SkipWithError("kyv serve or nginx did not start");
    return;
  }
  const int connections = static_cast<int>(state.range(0));
  constexpr int kRounds = 3;
  std::vector<double> kyv, kyv_p99, nginx, nginx_p99, closing, closing_p99;
  double failed = 0, errors = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const Wrk k = wrk(p.serve.port, connections, false);
      const Wrk n = wrk(p.nginx_port, connections, false);
      const Wrk c = wrk(p.nginx_port, connections, true);
      kyv.push_back(k.rate);
      kyv_p99.push_back(k.p99_ms);
      nginx.push_back(n.rate);
      nginx_p99.push_back(n.p99_ms);
      closing.push_back(c.rate);
      closing_p99.push_back(c.p99_ms);
      failed += k.non_2xx + n.non_2xx + c.non_2xx;
      errors += k.errors;
    }
  }
  state.counters["kyv_rps_min"] = least(kyv);
  state.counters["kyv_rps_med"] = median(kyv);
  state.counters["kyv_p99_ms"] = median(kyv_p99);
  state.counters["nginx_rps_min"] = least(nginx);
  state.counters["nginx_rps_med"] = median(nginx);
  state.counters["nginx_p99_ms"] = median(nginx_p99);
  state.counters["nginx_close_rps_med"] = median(closing);
  state.counters["nginx_close_p99_ms"] = median(closing_p99);
  // Target: at least 0.25 against nginx as it is (keep-alive, cached file).
  if (median(nginx) > 0) state.counters["kyv_ratio"] = median(kyv) / median(nginx);
  // The same against nginx paying for a connection per request too.
  if (median(closing) > 0) state.counters["kyv_ratio_close"] = median(kyv) / median(closing);
  state.counters["non_2xx"] = failed;
  state.counters["kyv_socket_errors"] = errors;
  state.counters["doc_bytes"] = static_cast<double>(p.bytes);
}

// The document as a value, as tests and the rare fallback build it.
void BM_OpenapiBuild(benchmark::State& state) {
  auto& p = peers();
  std::vector<const mcp::Tool*> admitted;
  for (const auto& t : p.tools) admitted.push_back(&t);
  for (auto _ : state) benchmark::DoNotOptimize(kyv_server::server::openapi::document(admitted));
  state.counters["tools"] = static_cast<double>(admitted.size());
}

// The served form, as the endpoint writes it for every request: the
// listener-independent texts once per process, the tools' parts per call.
// Target: at most 2 ms per document over the full registry.
void BM_OpenapiText(benchmark::State& state) {
  auto& p = peers();
  std::vector<const mcp::Tool*> admitted;
  for (const auto& t : p.tools) admitted.push_back(&t);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = kyv_server::server::openapi::document_text(admitted);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["tools"] = static_cast<double>(admitted.size());
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The value built and then written, as the endpoint did before.
void BM_OpenapiBuildAndWrite(benchmark::State& state) {
  auto& p = peers();
  std::vector<const mcp::Tool*> admitted;
  for (const auto& t : p.tools) admitted.push_back(&t);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        kyv_server::server::openapi::document(admitted).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

BENCHMARK(BM_OpenapiGet)->Arg(16)->Arg(64)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenapiBuild)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenapiText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenapiBuildAndWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

KYV_BENCH_MAIN()

// A workspace's org bridge under load: kyv serve runs on the simulator in
// its host-side network namespace, an org gets its workspace, and from that
// guest wrk (16 connections, "Connection: close") posts MCP `ping` with the
// workspace's token to the bridge, then the same request to nginx bound to
// the same gateway address on another port, answering a static JSON body of
// the bridge's answer's size. Requests per second and p50/p99 of both.
// Beside it, in process, the workspaces' token check per call against one
// bare SHA-256 of a token's 50 bytes. KYV_BRIDGE_BENCH_SECONDS sets wrk's
// duration (default 20).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/secrets.h"
#include "kyv_daemon/workspace.h"
#include "kyv_daemon/workspaces.h"
#include "support/main.h"
#include "support/run.h"
#include "support/serve.h"

namespace {

namespace fs = std::filesystem;
namespace wsd = kyv_daemon::daemon::workspaces;
using kyv_bench::shell_quote;
using nlohmann::json;

// The workspaces service over a temporary root with one minted token.
struct Tokens {
  std::string root;
  std::shared_ptr<wsd::Workspaces> service;
  std::string token;
  // mkdtemp replaces the trailing X's of root in place, so root names the real directory from here
  // on. The secrets store and the service both open on it, which is why it has to exist first.
  Tokens() {
    root = "/tmp/kyv-bench-bridge-tokens-XXXXXX";
    if (::mkdtemp(root.data()) == nullptr) std::abort();
    auto secrets = kyv_core::secrets::Secrets::open(root, {}, {}).store;
    wsd::Workspaces::Options o;
    o.root = root;
    o.secrets = secrets;
    service = wsd::Workspaces::make(std::move(o));
    kyv_daemon::workspace::Workspace w;
    w.name = "workspace";
    w.id = "0123456789abcdef";
    w.image = "dev-base";
    w.user = "dev";
    w.home_size = "20GiB";
    w.created_by = "local";
    const auto acme = kyv_core::org::OrgId::parse("acme");
    service->mint(acme, w);
    service->store().put(acme, w);
    // A missing token becomes an empty string here instead of a failure; BM_Authenticate tests the
    // token once before timing anything.
    token = service->read_token(acme, "workspace").value_or("");
  }
  ~Tokens() {
    // The service is released before its directory is deleted, and the error_code overload keeps
    // remove_all from throwing out of a destructor.
    service.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built on the first call and shared by both token benchmarks. Each calls it ahead of its timed
// loop, so minting stays out of the figures.
Tokens& tokens() {
  static Tokens t;
  return t;
}

void BM_Authenticate(benchmark::State& state) {
  auto& t = tokens();
  if (!t.service->authenticate(t.token)) {
    state.SkipWithError("the minted token did not authenticate");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(t.service->authenticate(t.token));
}
BENCHMARK(BM_Authenticate);

void BM_Sha256Of50Bytes(benchmark::State& state) {
  const std::string token = tokens().token;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    // The one-shot call sets up and frees a digest context each time, so that cost is part of the
    // figure. The hashed length follows token.size().
    EVP_Digest(token.data(), token.size(), out, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Sha256Of50Bytes);

// What one wrk run printed.
struct Load {
  double rps = 0, p50 = 0, p99 = 0;
  std::string text;
};

// kyv serve in the simulator's network namespace with acme's workspace,
// and nginx beside its bridge.
struct Bridge {
  // sim is declared before serve and so is destroyed after it; the state directories of both serve
  // and nginx lie under sim.dir().
  kyv_bench::Sim sim{"kyv-bench-bridge"};
  kyv_bench::Serve serve;
  // Empty means that every step, both loads included, succeeded. The constructor stops at the
  // first failure, so check this before reading bridge or peer.
  std::string error;
  std::string netns, gateway, url, body;
  pid_t nginx = -1;
  std::string nginx_dir;
  Load bridge, peer;

  json tool(const std::string& name, const json& args) const {
    return kyv_bench::tool_result(serve.call(name, args.dump()));
  }
  // A shell script in the workspace's guest as root: its output, or none.
  std::optional<std::string> in_guest(const std::string& script, const std::string& timeout = "2m") const {
    auto r = tool("instance_exec",
                  {{"org", "acme"}, {"name", "workspace"}, {"argv", {"sh", "-c", script}}, {"timeout", timeout}});
    if (r.is_null() || r.value("exit_code", -1) != 0) {
      std::fprintf(stderr, "in the guest: %s\n%s\n", script.c_str(), r.dump().c_str());
      return std::nullopt;
    }
    return r.value("stdout", "");
  }

  // Runs the whole measurement, not just the setup: namespace, serve, org, workspace, one trial
  // ping, nginx, then both loads. Each step uses what the earlier ones left behind, and the
  // benchmarks merely report the stored results.
  Bridge() {
    if (!sim.ready()) {
      error = "incusd-sim did not answer";
      return;
    }
    // With exceptions turned off, an unparsable reply becomes a discarded value, which is no
    // object, so it ends in the empty netns error below. The path is accepted bare or wrapped in
    // "metadata".
    auto ns = json::parse(sim.request("GET", "/sim/netns").body, nullptr, false);
    if (ns.is_object() && ns.contains("metadata")) ns = ns["metadata"];
    netns = ns.is_object() ? ns.value("path", "") : "";
    if (netns.empty()) {
      error = "the simulator has no network namespace: " + ns.dump();
      return;
    }
    serve.state = sim.dir() / "serve";
    fs::create_directories(serve.state / "dns");
    // Only the network namespace changes, so the file paths given to serve still mean the same.
    // This must be set before start().
    serve.wrapper = {"/usr/bin/nsenter", "--net=" + netns};
    if (!serve.start(sim, {}, serve.state / "serve.err")) {
      error = "kyv serve did not start";
      return;
    }
    sim.request("POST", "/sim/images", R"({"aliases":["kyv-workspace"],"type":"container"})");
    if (tool("org_create", {{"org", "acme"}}).is_null()) {
      error = "org_create failed";
      return;
    }
    auto made = tool("workspace_create", {{"org", "acme"}});
    url = made.is_object() ? made["connect"].value("url", "") : "";
    if (url.empty()) {
      error = "workspace_create: " + made.dump();
      return;
    }
    const auto host = url.substr(url.find("//") + 2);
    gateway = host.substr(0, host.find(':'));
    // The body has double quotes but no single ones, so it fits unescaped into the Lua string
    // below.
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string lua = fmt::format(
        "wrk.method = \"POST\"\nwrk.body = '{}'\nwrk.headers[\"Content-Type\"] = \"application/json\"\n"
        "wrk.headers[\"Accept\"] = \"application/json, text/event-stream\"\n"
        "wrk.headers[\"Authorization\"] = \"Bearer \" .. os.getenv(\"KYV_TOKEN\")\n",
        ping);
    // One call both writes the wrk script and proves that the token works. The quoted 'EOF' stops
    // the shell from expanding the script, whose final newline puts the closing EOF on its own
    // line. The profile is sourced by hand because sh -c is no login shell, and curl -f turns an
    // HTTP error into a failed exit.
    auto answer = in_guest(fmt::format(
        "cat > /tmp/ping.lua <<'EOF'\n{}EOF\n. /etc/profile.d/kyv.sh; curl -sf -X POST -H \"Authorization: Bearer "
        "$KYV_TOKEN\" -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' "
        "--data {} \"$KYV_URL/orgs/acme/mcp\"",
        lua, shell_quote(ping)));
    if (!answer || answer->empty()) {
      error = "ping over the bridge failed";
      return;
    }
    body = *answer;
    if (!start_nginx()) return;
    const std::string seconds = std::getenv("KYV_BRIDGE_BENCH_SECONDS") ? std::getenv("KYV_BRIDGE_BENCH_SECONDS") : "20";
    // Both targets get the same script and options, with 16 connections over 4 threads, or 4 each.
    // --latency makes wrk print the percentile lines read below. The "5m" limit covers the whole
    // run, so the chosen seconds must stay under it.
    auto load = [&](const std::string& target, Load& out) {
      auto text = in_guest(fmt::format(". /etc/profile.d/kyv.sh; wrk -t4 -c16 -d{}s --latency -H 'Connection: close' "
                                       "-s /tmp/ping.lua {}",
                                       seconds, target),
                           "5m");
      if (!text) return false;
      out.text = *text;
      out.rps = kyv_bench::number_after(*text, R"(Requests/sec:\s+([0-9.]+))");
      out.p50 = kyv_bench::ms_of(*text, "50%");
      out.p99 = kyv_bench::ms_of(*text, "99%");
      return out.rps > 0;
    };
    // The loads run one after the other, so they don't compete, and nginx is measured only if the
    // bridge run succeeded.
    if (!load(url + "/orgs/acme/mcp", bridge)) error = "wrk on the bridge failed";
    else if (!load(fmt::format("http://{}:18480/orgs/acme/mcp", gateway), peer)) error = "wrk on nginx failed";
  }
  bool start_nginx() {
    nginx_dir = (sim.dir() / "nginx").string();
    fs::create_directories(nginx_dir);
    std::string quoted;
    for (char c : body) {
      // A bare quote would end the nginx string that holds the body, so quotes and backslashes are
      // escaped; newlines are dropped.
      if (c == '\'' || c == '\\') quoted.push_back('\\');
      if (c != '\n') quoted.push_back(c);
    }
    // The answer's size, newline included, in the same bytes.
    while (quoted.size() < body.size()) quoted.push_back(' ');
    // The temporary stream closes at the end of this statement, so the file is complete before
    // nginx starts. Doubled braces come out as single ones.
    std::ofstream(nginx_dir + "/nginx.conf") << fmt::format(
        "worker_processes auto;\npid {0}/nginx.pid;\nerror_log {0}/error.log;\nevents {{ worker_connections 1024; }}\n"
        "http {{\n  access_log off;\n  client_body_temp_path {0}/body;\n  proxy_temp_path {0}/proxy;\n"
        "  fastcgi_temp_path {0}/fastcgi;\n  uwsgi_temp_path {0}/uwsgi;\n  scgi_temp_path {0}/scgi;\n"
        "  server {{\n    listen {1}:18480;\n    location / {{ default_type application/json; return 200 '{2}'; }}\n"
        "  }}\n}}\n",
        nginx_dir, gateway, quoted);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // nginx has to enter the simulator's namespace to bind the gateway address. "daemon off;"
    // keeps it in the foreground, so the stored pid is the one the destructor ends and reaps.
    nginx = kyv_bench::spawn_with({"/usr/bin/nsenter", "--net=" + netns, "/usr/sbin/nginx", "-p", nginx_dir, "-c",
                                   nginx_dir + "/nginx.conf", "-g", "daemon off;"},
                                  env, {}, nginx_dir + "/stderr");
    // Up to 200 tries with 100 ms pauses, about 20 s plus the requests themselves. Asking from the
    // guest tests the path that wrk will take.
    for (int i = 0; i < 200; ++i) {
      if (in_guest(fmt::format("curl -sf -o /dev/null -X POST http://{}:18480/", gateway)).has_value()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error = "nginx did not answer on the gateway";
    return false;
  }
  ~Bridge() {
    // The guard matters: kill() with the initial -1 would signal every process this user may
    // signal.
    if (nginx > 0) {
      ::kill(nginx, SIGTERM);
      ::waitpid(nginx, nullptr, 0);
    }
    serve.stop();
  }
};

// The first caller pays for the full setup and both loads; later callers get the same finished
// object.
Bridge& bridge() {
  static Bridge b;
  return b;
}

// The loop is empty because the load has already run. Only the counters carry results; the time
// shown for the benchmark itself means nothing.
void report(benchmark::State& state, const Load& l) {
  for (auto _ : state) {
  }
  state.counters["req_per_s"] = l.rps;
  state.counters["p50_ms"] = l.p50;
  state.counters["p99_ms"] = l.p99;
}

void BM_BridgePing(benchmark::State& state) {
  auto& b = bridge();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  report(state, b.bridge);
}
BENCHMARK(BM_BridgePing)->Iterations(1);

void BM_NginxSameBody(benchmark::State& state) {
  auto& b = bridge();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  report(state, b.peer);
}
BENCHMARK(BM_NginxSameBody)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  const int failed = kyv_bench::run_benchmarks(argc, argv);
  // Reuses the finished run, or performs it now if a filter left out both bridge benchmarks.
  auto& b = bridge();
  if (b.error.empty()) {
    std::printf("bridge answer %zu bytes; bridge %.0f req/s (p50 %.2f ms, p99 %.2f ms), nginx %.0f req/s (p50 %.2f ms, "
                "p99 %.2f ms)\n",
                b.body.size(), b.bridge.rps, b.bridge.p50, b.bridge.p99, b.peer.rps, b.peer.p50, b.peer.p99);
    // An empty error implies both rates are above 0, since load() demands it. At 5000 against
    // 10000 req/s the first ratio prints 0.50x, just on target.
    std::printf("rate ratio (bridge / nginx): %.2fx (target at least 0.5x); p99 ratio: %.2fx (target at most 3x)\n",
                b.bridge.rps / b.peer.rps, b.bridge.p99 / b.peer.p99);
  } else {
    std::printf("bridge: %s\n", b.error.c_str());
  }
  if (auto load = kyv_bench::capture("cat /proc/loadavg"); load.second) std::printf("load average: %s", load.first.c_str());
  return failed;
}

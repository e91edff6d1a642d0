// A workspace preview against haproxy (mode http) in front of the same dev
// servers, both in the simulator's host-side namespace: the request rate
// and latency of a 4 KiB GET with a new connection per request (wrk, 16
// connections, "Connection: close"), the throughput of a 50 MiB GET, and
// the round trip of a 64-byte websocket echo (1,000 messages). A small
// program: one line per figure, then the ratios. Needs root (the
// simulator's bridges), wrk, haproxy, nginx and python3-websockets.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "support/port.h"
#include "support/run.h"
#include "support/sim.h"

namespace {

using kyv_bench::capture;
using kyv_bench::free_port;
using kyv_bench::output_of;
using kyv_bench::shell_quote;
namespace fs = std::filesystem;
using nlohmann::json;

// The guest's servers: nginx for the files on 0.0.0.0:3000, a websocket
// echo on 8765; then the guest's address.
constexpr const char* kGuest = R"(mkdir -p /tmp/www /tmp/ngx && head -c 4096 /dev/zero | tr '\0' a > /tmp/www/4k &&
head -c 52428800 /dev/urandom > /tmp/www/50m &&
cat > /tmp/ngx/nginx.conf <<'EOF'
worker_processes 2;
pid /tmp/ngx/nginx.pid;
error_log /tmp/ngx/error.log;
events { worker_connections 4096; }
http { access_log off; client_body_temp_path /tmp/ngx/body; proxy_temp_path /tmp/ngx/proxy; fastcgi_temp_path /tmp/ngx/fcgi; uwsgi_temp_path /tmp/ngx/uwsgi; scgi_temp_path /tmp/ngx/scgi;
  server { listen 0.0.0.0:3000 reuseport backlog=4096; root /tmp/www; } }
EOF
cat > /tmp/echo.py <<'EOF'
import asyncio, websockets
async def echo(ws, path=None):
    async for m in ws:
        await ws.send(m)
async def main():
    async with websockets.serve(echo, "0.0.0.0", 8765):
        await asyncio.Future()
asyncio.run(main())
EOF
setsid /usr/sbin/nginx -p /tmp/ngx -c /tmp/ngx/nginx.conf </dev/null >/dev/null 2>/tmp/ngx/start.err
setsid /usr/bin/python3 /tmp/echo.py </dev/null >/dev/null 2>&1 &
for i in $(seq 400); do /usr/bin/python3 -c 'import socket; [socket.create_connection(("127.0.0.1", p)) for p in (3000, 8765)]' 2>/dev/null && break; sleep 0.05; done
/usr/bin/python3 -c 'import socket; [socket.create_connection(("127.0.0.1", p)) for p in (3000, 8765)]' || { cat /tmp/ngx/start.err /tmp/ngx/error.log; exit 1; }
/usr/sbin/ip -4 -o addr show dev eth0
)";

// 1,000 echoes of 64 bytes on one websocket: "p50 p99" in microseconds.
constexpr const char* kEcho = R"(import asyncio, sys, time, websockets
async def main():
    url, port, cookie = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    headers = {"Cookie": cookie} if cookie else {}
    async with websockets.connect(url, host="127.0.0.1", port=port, extra_headers=headers) as ws:
        msg = "x" * 64
        for _ in range(50):
            await ws.send(msg); await ws.recv()
        times = []
        for _ in range(1000):
            t = time.perf_counter(); await ws.send(msg); await ws.recv(); times.append(time.perf_counter() - t)
    times.sort()
    print("%.1f %.1f" % (times[499] * 1e6, times[989] * 1e6))
asyncio.run(main())
)";

struct Path {
  std::string name;
  int port = 0;
  std::string host;    // Host header
  std::string cookie;  // Cookie header value, or empty
};

struct Figures {
  std::optional<double> rate, p50, p99, mibs, ws50, ws99;
};

double to_us(const std::string& v, const std::string& unit) {
  double x = std::stod(v);
  if (unit == "ms") return x * 1e3;
  if (unit == "s") return x * 1e6;
  return x;
}

class Bench {
 public:
  bool start() {
    if (::geteuid() != 0) return fail("needs root for the simulator's bridges");
    for (const char* tool : {"wrk", "haproxy", "nginx"}) {
      if (!capture(fmt::format("command -v {} >/dev/null", tool)).second) return fail(fmt::format("{} is not installed", tool));
    }
    if (!sim_.ready()) return fail("the simulator did not start");
    netns_ = json::parse(sim_.request("GET", "/sim/netns").body)["metadata"].value("path", "");
    if (netns_.empty()) return fail("the simulator has no network namespace");
    sim_.request("POST", "/sim/images", json{{"aliases", {"dev-base"}}, {"type", "container"}}.dump());
    char tmpl[] = "/tmp/kyv-bench-preview-XXXXXX";
    state_ = ::mkdtemp(tmpl);
    port_ = free_port();
    std::vector<std::string> args = {"/usr/bin/nsenter", "--net=" + netns_, KYV_BINARY, "serve", "--state-dir",
                                     state_.string(), "--serve-socket", socket().string(), "--listen",
                                     fmt::format("127.0.0.1:{}", port_)};
    std::vector<std::string> env = {"INCUS_SOCKET=" + sim_.socket().string(),
                                    "KYV_DNS_DIR=" + (state_ / "dns").string(),
                                    "KYV_SECRETS_CONFIG=" + (state_ / "secrets.toml").string(),
                                    "XDG_RUNTIME_DIR=" + state_.string(), "HOME=" + state_.string(),
                                    "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    pid_ = kyv_bench::spawn_with(std::move(args), std::move(env), {}, (state_ / "serve.err").string());
    if (pid_ < 0) return fail("kyv serve did not start");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && !tool("sandbox_list", json::object()).second) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!tool("org_create", {{"org", "acme"}}).second) return fail("org_create failed");
    if (!tool("workspace_create", {{"org", "acme"}}).second) return fail("workspace_create failed");
    auto [out, ok] = tool("sandbox_exec", {{"org", "acme"}, {"name", "workspace"}, {"argv", {"sh", "-c", kGuest}}});
    if (!ok) return fail("the guest's servers did not start: " + out);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(inet (10\.[0-9]+\.[0-9]+\.[0-9]+))"))) {
      return fail("no guest address in " + out);
    }
    guest_ = m[1];
    for (int p : {3000, 8765}) {
      if (!tool("workspace_port_add", {{"org", "acme"}, {"port", p}}).second) return fail("workspace_port_add failed");
    }
    files_ = {"preview", port_, fmt::format("3000-workspace-acme.localhost:{}", port_), "kyv_preview=" + redeem(3000)};
    echo_ = {"preview", port_, fmt::format("8765-workspace-acme.localhost:{}", port_), "kyv_preview=" + redeem(8765)};
    // Until the ports pass has the workspace's address.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && status(files_, "/4k") != "200") {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (status(files_, "/4k") != "200") {
      return fail(fmt::format("the preview does not answer ({}, cookie {:?}): {}", status(files_, "/4k"), files_.cookie,
                              output_of(fmt::format("nsenter --net={} curl -s -H {} -H {} http://127.0.0.1:{}/4k", netns_,
                                                    shell_quote("Host: " + files_.host),
                                                    shell_quote("Cookie: " + files_.cookie), port_))));
    }

    haproxy_files_ = {"haproxy", free_port(), "localhost", ""};
    haproxy_echo_ = {"haproxy", free_port(), "localhost", ""};
    {
      std::ofstream conf(state_ / "haproxy.cfg");
      conf << "global\n  maxconn 8000\n  nbthread 2\ndefaults\n  mode http\n  timeout connect 3s\n"
           << "  timeout client 60s\n  timeout server 60s\n  timeout tunnel 60s\n"
           << "listen files\n  bind 127.0.0.1:" << haproxy_files_.port << "\n  server b " << guest_ << ":3000\n"
           << "listen echo\n  bind 127.0.0.1:" << haproxy_echo_.port << "\n  server b " << guest_ << ":8765\n";
    }
    std::vector<std::string> h = {"/usr/bin/nsenter", "--net=" + netns_, "/usr/sbin/haproxy", "-f",
                                  (state_ / "haproxy.cfg").string(), "-db"};
    haproxy_ = kyv_bench::spawn_with(std::move(h), {"PATH=/usr/sbin:/usr/bin"}, "/dev/null", "/dev/null");
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && status(haproxy_files_, "/4k") != "200") {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (status(haproxy_files_, "/4k") != "200") return fail("haproxy does not answer");
    return true;
  }

  ~Bench() {
    for (pid_t p : {haproxy_, pid_}) {
      if (p <= 0) continue;
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
    std::error_code ec;
    if (!state_.empty()) fs::remove_all(state_, ec);
  }

  Figures measure(const Path& files, const Path& echo) const {
    Figures f;
    std::string wrk = output_of(fmt::format(
        "nsenter --net={} wrk -t2 -c16 -d5s --latency -H 'Connection: close' -H {} {} http://127.0.0.1:{}/4k 2>/dev/null",
        netns_, shell_quote("Host: " + files.host), files.cookie.empty() ? "" : "-H " + shell_quote("Cookie: " + files.cookie),
        files.port));
    std::smatch m;
    if (std::regex_search(wrk, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rate = std::stod(m[1]);
    if (std::regex_search(wrk, m, std::regex(R"(\s50%\s+([0-9.]+)(us|ms|s))"))) f.p50 = to_us(m[1], m[2]);
    if (std::regex_search(wrk, m, std::regex(R"(\s99%\s+([0-9.]+)(us|ms|s))"))) f.p99 = to_us(m[1], m[2]);
    // The best of three 50 MiB transfers.
    for (int i = 0; i < 3; ++i) {
      std::string speed = output_of(fmt::format("nsenter --net={} curl -s -o /dev/null -w '%{{speed_download}}' {} {} "
                                                "http://127.0.0.1:{}/50m",
                                                netns_, "-H " + shell_quote("Host: " + files.host),
                                                files.cookie.empty() ? "" : "-H " + shell_quote("Cookie: " + files.cookie),
                                                files.port));
      if (speed.empty()) continue;
      double mibs = std::stod(speed) / (1024.0 * 1024.0);
      if (!f.mibs || mibs > *f.mibs) f.mibs = mibs;
    }
    std::string ws = output_of(fmt::format("nsenter --net={} /usr/bin/python3 -c {} {} {} {} 2>&1", netns_,
                                           shell_quote(kEcho), shell_quote("ws://" + echo.host + "/"), echo.port,
                                           shell_quote(echo.cookie)));
    if (std::regex_search(ws, m, std::regex(R"(^([0-9.]+) ([0-9.]+))"))) {
      f.ws50 = std::stod(m[1]);
      f.ws99 = std::stod(m[2]);
    } else {
      std::printf("echo through %s failed: %s\n", echo.name.c_str(), ws.c_str());
    }
    return f;
  }

  // The daemon's own cheapest answer at the same load: the ceiling its
  // connection handling sets for any route.
  std::optional<double> health_rate() const {
    std::string wrk = output_of(fmt::format(
        "nsenter --net={} wrk -t2 -c16 -d5s -H 'Connection: close' http://127.0.0.1:{}/healthz 2>/dev/null", netns_, port_));
    std::smatch m;
    if (std::regex_search(wrk, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return std::stod(m[1]);
    return std::nullopt;
  }

  const Path& files() const { return files_; }
  const Path& echo() const { return echo_; }
  const Path& haproxy_files() const { return haproxy_files_; }
  const Path& haproxy_echo() const { return haproxy_echo_; }

 private:
  fs::path socket() const { return state_ / "serve.sock"; }
  std::pair<std::string, bool> tool(const std::string& name, const json& args) const {
    return capture(fmt::format("curl -sf --unix-socket {} -H 'Content-Type: application/json' --data-binary {} "
                               "http://localhost/api/v1/tools/{}",
                               shell_quote(socket().string()), shell_quote(args.dump()), name));
  }
  // The port's one-time link redeemed: the session cookie's value.
  std::string redeem(int port) const {
    auto [out, ok] = tool("workspace_port_open",
                          {{"org", "acme"}, {"port", port}, {"origin", fmt::format("http://localhost:{}", port_)}});
    auto j = json::parse(out, nullptr, false);
    if (!ok || j.is_discarded()) return "";
    std::string url = j["result"].value("url", "");
    std::string head = output_of(fmt::format("nsenter --net={} curl -s -D - -o /dev/null --connect-to ::127.0.0.1:{} {}",
                                             netns_, port_, shell_quote(url)));
    std::smatch m;
    if (!std::regex_search(head, m, std::regex("kyv_preview=([0-9a-f]{64})"))) return "";
    return m[1];
  }
  std::string status(const Path& p, const std::string& path) const {
    return output_of(fmt::format("nsenter --net={} curl -s -o /dev/null -w '%{{http_code}}' -H {} {} http://127.0.0.1:{}{}",
                                 netns_, shell_quote("Host: " + p.host),
                                 p.cookie.empty() ? "" : "-H " + shell_quote("Cookie: " + p.cookie), p.port, path));
  }
  bool fail(const std::string& why) {
    std::fprintf(stderr, "preview_forward: %s\n", why.c_str());
    return false;
  }

  kyv_bench::Sim sim_{"kyv-bench-preview-sim"};
  std::string netns_;
  fs::path state_;
  int port_ = 0;
  pid_t pid_ = -1;
  pid_t haproxy_ = -1;
  std::string guest_;
  Path files_, echo_, haproxy_files_, haproxy_echo_;
};

void print(const char* name, const Figures& f) {
  if (f.rate) std::printf("4k GET     %-8s %8.0f req/s (Connection: close, 16 connections)\n", name, *f.rate);
  if (f.p50 && f.p99) std::printf("4k latency %-8s p50 %8.1f us p99 %8.1f us\n", name, *f.p50, *f.p99);
  if (f.mibs) std::printf("50 MiB GET %-8s %8.1f MiB/s\n", name, *f.mibs);
  if (f.ws50 && f.ws99) std::printf("ws echo    %-8s p50 %8.1f us p99 %8.1f us (64 bytes, 1,000 messages)\n", name, *f.ws50, *f.ws99);
}

}  // namespace

int main() {
  Bench b;
  if (!b.start()) return 1;
  Figures preview = b.measure(b.files(), b.echo());
  Figures haproxy = b.measure(b.haproxy_files(), b.haproxy_echo());
  auto health = b.health_rate();
  print("preview", preview);
  if (health) std::printf("healthz    kyv      %8.0f req/s (the daemon's own answer, same load)\n", *health);
  print("haproxy", haproxy);
  if (preview.rate && haproxy.rate && *haproxy.rate > 0) {
    std::printf("ratio request rate preview/haproxy %.2f (target >= 0.70)\n", *preview.rate / *haproxy.rate);
  }
  if (preview.mibs && haproxy.mibs && *haproxy.mibs > 0) {
    std::printf("ratio throughput   preview/haproxy %.2f (target >= 0.90)\n", *preview.mibs / *haproxy.mibs);
  }
  if (preview.ws50 && haproxy.ws50) {
    std::printf("echo p50 added     %+.1f us (target within 1,000 us)\n", *preview.ws50 - *haproxy.ws50);
  }
  // A side without a figure makes no comparison: the run fails.
  if (!preview.rate || !haproxy.rate || !preview.mibs || !haproxy.mibs || !preview.ws50 || !haproxy.ws50) {
    std::fprintf(stderr, "preview_forward: a side gave no figure\n");
    return 1;
  }
  return 0;
}

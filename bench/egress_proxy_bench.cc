// The egress proxy's costs, over the loopback:
// - splicing: MB/s and connect-to-first-byte at 1, 16 and 256 connections,
//   directly, through socat on the same path, and through the proxy;
// - interception: wrk's requests/s and latency percentiles for small
//   keep-alive requests with a secret put in and scrubbed out, through the
//   proxy and through mitmdump (with an addon doing the same) in front of
//   one nginx upstream;
// - the scrubber: MB/s with 1, 16 and 32 patterns, the plain scan beside
//   the prefiltered one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "kyv_core/egress/ca.h"
#include "kyv_core/fd.h"
#include "kyv_core/process.h"
#include "kyv_egress/proxy.h"
#include "kyv_egress/rewrite.h"
#include "support/main.h"
#include "support/port.h"

namespace {

namespace fs = std::filesystem;
namespace net = kyv_core::net;
using kyv_core::egress::policy::Entry;
using kyv_core::egress::policy::Policy;
using kyv_core::fd::UniqueFd;

// ---------------------------------------------------------------------------
// Helpers

using kyv_bench::free_port;

UniqueFd dial(std::uint16_t port) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
  int one = 1;
  ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

void wait_listening(std::uint16_t port) {
  for (int i = 0; i < 2000; ++i) {
    if (dial(port)) return;
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 5);
  }
}

struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// False when the program could not be started (not installed).
bool spawn(Child& c, const std::vector<std::string>& argv) {
  auto p = kyv_core::process::spawn_piped(argv);
  if (p) c.pid = p->pid;
  return p.has_value();
}

// A download server: reads one request head, sends `bytes`, closes.
class Source {
 public:
  explicit Source(std::size_t bytes) : bytes_(bytes) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_.get(), 1024);
    socklen_t len = sizeof sa;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~Source() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void loop() {
    while (!stop_) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread([fd, n = bytes_] {
        UniqueFd c(fd);
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
          ssize_t r = ::recv(fd, buf, sizeof buf, 0);
          if (r <= 0) return;
          got.append(buf, static_cast<std::size_t>(r));
        }
        static const std::string block(65536, 'z');
        std::size_t left = n;
        while (left > 0) {
          ssize_t w = ::send(fd, block.data(), std::min(left, block.size()), MSG_NOSIGNAL);
          if (w <= 0) return;
          left -= static_cast<std::size_t>(w);
        }
      }).detach();
    }
  }
  std::size_t bytes_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Splicing

constexpr std::size_t kSpliceTotal = 256u << 20;  // bytes per iteration, over all connections

void BM_Splice(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));  // 0 direct, 1 socat, 2 proxy
  const int conns = static_cast<int>(state.range(1));
  const std::size_t per = kSpliceTotal / static_cast<std::size_t>(conns);
  Source source(per);
  std::uint16_t port = source.port();
  Child socat;
  std::unique_ptr<kyv_egress::proxy::Proxy> proxy;
  if (mode == 1) {
    port = free_port();
    if (!spawn(socat, {"socat", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,fork,reuseaddr,backlog=1024", port),
                       fmt::format("TCP:127.0.0.1:{}", source.port())})) {
      state.SkipWithError("socat cannot be started");
      return;
    }
    wait_listening(port);
  } else if (mode == 2) {
    port = free_port();
    auto settings = std::make_shared<kyv_egress::upstream::Settings>();
    settings->pin("bench.test", net::SocketAddr{*net::parse_ip("127.0.0.1"), source.port()});
    auto env = std::make_shared<kyv_egress::Env>();
    env->settings = settings;
    env->log = [](const std::string&) {};
    Policy policy;
    policy.entries = {Entry{false, "bench.test", port}};
    proxy = std::make_unique<kyv_egress::proxy::Proxy>(
        env, kyv_egress::proxy::ProxyConfig{"bench", "bench", "bench", policy, 0x7f000001, 8, false});
    proxy->sync_ports();
    wait_listening(port);
  }
  const std::string request = "GET / HTTP/1.1\r\nHost: bench.test\r\n\r\n";
  double ttfb_total = 0;
  long ttfb_count = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::vector<double> ttfb(static_cast<std::size_t>(conns), 0);
    for (int i = 0; i < conns; ++i) {
      threads.emplace_back([&, i] {
        auto t0 = std::chrono::steady_clock::now();
        UniqueFd s = dial(port);
        if (!s) return;
        ::send(s.get(), request.data(), request.size(), MSG_NOSIGNAL);
        std::vector<char> buf(1 << 17);
        std::size_t got = 0;
        bool first = true;
        while (true) {
          ssize_t n = ::recv(s.get(), buf.data(), buf.size(), 0);
          if (n <= 0) break;
          if (first) {
            ttfb[static_cast<std::size_t>(i)] =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
            first = false;
          }
          got += static_cast<std::size_t>(n);
        }
        if (got != per) std::fprintf(stderr, "short read: %zu of %zu\n", got, per);
      });
    }
    for (auto& t : threads) t.join();
    for (double v : ttfb) {
      ttfb_total += v;
      ++ttfb_count;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSpliceTotal));
  state.counters["ttfb_us"] = ttfb_count ? ttfb_total / static_cast<double>(ttfb_count) : 0;
  static const char* names[] = {"direct", "socat", "proxy"};
  state.SetLabel(names[mode]);
}
BENCHMARK(BM_Splice)
    ->ArgsProduct({{0, 1, 2}, {1, 16, 256}})
    ->ArgNames({"mode", "conns"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// ---------------------------------------------------------------------------
// Interception

const std::string kSecret = "bench-secret-value/0123456789";

struct Wrk {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

double to_ms(const std::string& v, const std::string& unit) {
  double x = std::stod(v);
  if (unit == "us") return x / 1000;
  if (unit == "s") return x * 1000;
  return x;
}

Wrk run_wrk(const std::string& url, const std::string& header) {
  auto r = kyv_core::process::run_collected(
      {"wrk", "-t", "4", "-c", "32", "-d", "5s", "--latency", "-H", header, url});
  Wrk w;
  if (!r) return w;
  std::smatch m;
  if (std::regex_search(r->out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) w.rps = std::stod(m[1]);
  if (std::regex_search(r->out, m, std::regex(R"(50%\s+([0-9.]+)(us|ms|s))"))) w.p50_ms = to_ms(m[1], m[2]);
  if (std::regex_search(r->out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) w.p99_ms = to_ms(m[1], m[2]);
  if (w.rps == 0) std::fprintf(stderr, "wrk: %s\n%s\n", r->out.c_str(), r->err.c_str());
  return w;
}

class Secrets : public kyv_egress::SecretSource {
 public:
  std::expected<std::string, std::string> get(const std::string&, const std::string&) override { return kSecret; }
};

void BM_Intercept(benchmark::State& state) {
  const bool mitm = state.range(0) == 1;
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("kyv-egress-bench-{}", ::getpid());
    fs::create_directories(d);
    kyv_core::egress::ca::set_state_dir(d / "state");
    return d;
  }();
  // nginx: TLS on the loopback, answering with the secret it received.
  std::uint16_t nginx_port = free_port();
  auto r = kyv_core::process::run_collected(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       (dir / "up.key").string(), "-out", (dir / "up.crt").string(), "-days", "2", "-subj", "/CN=localhost",
       "-addext", "subjectAltName=DNS:localhost"});
  if (!r || r->status != 0) {
    state.SkipWithError("openssl");
    return;
  }
  std::ofstream(dir / "nginx.conf") << fmt::format(
      "daemon off; worker_processes 2; pid {0}/nginx.pid; error_log {0}/error.log;\n"
      "events {{ worker_connections 1024; }}\n"
      "http {{ access_log off; client_body_temp_path {0}; proxy_temp_path {0}; fastcgi_temp_path {0};\n"
      "  uwsgi_temp_path {0}; scgi_temp_path {0};\n"
      "  server {{ listen 127.0.0.1:{1} ssl; ssl_certificate {0}/up.crt; ssl_certificate_key {0}/up.key;\n"
      "    keepalive_requests 100000;\n"
      "    location / {{ default_type text/plain; return 200 \"echo $http_x_api_key\\n\"; }} }} }}\n",
      dir.string(), nginx_port);
  Child nginx;
  if (!spawn(nginx, {"nginx", "-c", (dir / "nginx.conf").string(), "-p", dir.string()})) {
    state.SkipWithError("nginx cannot be started");
    return;
  }
  wait_listening(nginx_port);

  std::uint16_t port = free_port();
  std::string placeholder = kyv_core::egress::policy::placeholder("bench", "KEY");
  Child mitmdump;
  std::unique_ptr<kyv_egress::proxy::Proxy> proxy;
  if (mitm) {
    std::ofstream(dir / "addon.py") << fmt::format(R"(from mitmproxy import http
PH = "{}"
SECRET = "{}"
def request(flow: http.HTTPFlow):
    for k, v in list(flow.request.headers.items()):
        if PH in v:
            flow.request.headers[k] = v.replace(PH, SECRET)
def response(flow: http.HTTPFlow):
    flow.response.content = flow.response.content.replace(SECRET.encode(), PH.encode())
    for k, v in list(flow.response.headers.items()):
        if SECRET in v:
            flow.response.headers[k] = v.replace(SECRET, PH)
)",
                                                   placeholder, kSecret);
    if (!spawn(mitmdump, {"mitmdump", "-q", "--mode", fmt::format("reverse:https://127.0.0.1:{}", nginx_port),
                          "--listen-host", "127.0.0.1", "-p", std::to_string(port), "--ssl-insecure", "-s",
                          (dir / "addon.py").string()})) {
      state.SkipWithError("mitmdump cannot be started");
      return;
    }
  } else {
    auto settings = std::make_shared<kyv_egress::upstream::Settings>();
    settings->pin("localhost", net::SocketAddr{*net::parse_ip("127.0.0.1"), nginx_port});
    (void)settings->trust_file(dir / "up.crt");
    auto env = std::make_shared<kyv_egress::Env>();
    env->settings = settings;
    env->secrets = std::make_shared<Secrets>();
    env->log = [](const std::string&) {};
    Policy policy;
    Entry e{false, "localhost", port};
    policy.entries = {e};
    policy.secrets = {{"KEY", "key", {e}, placeholder}};
    proxy = std::make_unique<kyv_egress::proxy::Proxy>(
        env, kyv_egress::proxy::ProxyConfig{"bench", "bench", "bench", policy, 0x7f000001, 8, false});
    auto ca = kyv_core::egress::ca::Ca::ensure("bench");
    proxy->set_policy(policy, std::make_shared<const kyv_core::egress::ca::Ca>(ca));
    proxy->sync_ports();
  }
  wait_listening(port);
  Wrk w;
  for (auto _ : state) w = run_wrk(fmt::format("https://localhost:{}/", port), "X-Api-Key: " + placeholder);
  state.counters["req_per_s"] = w.rps;
  state.counters["p50_ms"] = w.p50_ms;
  state.counters["p99_ms"] = w.p99_ms;
  state.SetLabel(mitm ? "mitmdump" : "proxy");
}
BENCHMARK(BM_Intercept)->Arg(0)->Arg(1)->ArgName("mitmdump")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------
// The scrubber

void BM_Scrub(benchmark::State& state) {
  const bool plain = state.range(0) == 1;
  const int secrets = static_cast<int>(state.range(1));
  std::mt19937 rng(3);
  std::vector<kyv_egress::rewrite::Pair> pairs;
  for (int i = 0; i < secrets; ++i) {
    std::string v;
    for (int j = 0; j < 32; ++j) v.push_back("abcdefghijklmnopqrstuvwxyz0123456789/+"[rng() % 38]);
    pairs.push_back({fmt::format("kyv_placeholder_{:032x}", i), v});
  }
  auto patterns = kyv_egress::rewrite::scrub_patterns(pairs);
  // JSON-like text with a secret now and then.
  std::string body;
  while (body.size() < (1u << 20)) {
    body += R"({"id": 12345, "name": "some text here", "tags": ["x", "y"]}, )";
    if (rng() % 50 == 0) body += pairs[rng() % pairs.size()].value;
  }
  for (auto _ : state) {
    if (plain) {
      std::size_t end = 0;
      benchmark::DoNotOptimize(kyv_egress::rewrite::scan_plain(body, body.size(), patterns, end));
    } else {
      kyv_egress::rewrite::Scrubber s(patterns);
      std::string out;
      for (std::size_t at = 0; at < body.size(); at += 65536) out += s.run(std::string_view(body).substr(at, 65536), false);
      out += s.finish();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetLabel(plain ? "plain scan" : "prefiltered");
}
BENCHMARK(BM_Scrub)->ArgsProduct({{0, 1}, {1, 8, 16}})->ArgNames({"plain", "secrets"});

}  // namespace

KYV_BENCH_MAIN()

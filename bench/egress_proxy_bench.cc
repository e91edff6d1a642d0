// The egress proxy's costs, over the loopback:
// - splicing: MB/s and connect-to-first-byte at 1, 16 and 256 connections
//   through the proxy beside socat on the same path, in interleaved rounds
//   (and directly, for the ceiling), with the proxy's threads counted;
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
#include <optional>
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
#include "support/pairs.h"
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

// Gives an empty descriptor when the connection is refused, which lets `wait_listening` use it as
// a probe and `download` as its client.
UniqueFd dial(std::uint16_t port) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
  // Without this a small request could be held back to be joined with later data, which would show
  // up in the time to first byte.
  int one = 1;
  ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// Tries up to 2000 times with 5 ms between, so about ten seconds at most, and returns either way:
// a server that never came up is noticed by the first real request. Each successful probe is a
// true connection, closed at once without a byte sent, and the server behind the port must put up
// with it.
void wait_listening(std::uint16_t port) {
  for (int i = 0; i < 2000; ++i) {
    if (dial(port)) return;
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 5);
  }
}

// Owns one started program. The destructor asks it to end and then waits for it, so an early
// return from a benchmark leaves neither a running server nor a zombie. A pid of -1 means nothing
// was started.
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
    // The port stays zero, so the kernel picks a free one at `bind`, and `getsockname` reads it
    // back below. The accepting thread starts last, when the listener and `port_` are both set.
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
  // `stop_` goes first: `shutdown` then wakes the blocked `accept4`, and the loop finds the flag
  // set and ends, so the join returns. Only the accepting thread is joined here.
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
      // The thread is detached and may outlive the `Source`, so it takes the descriptor and the
      // size by value and never touches `this`.
      std::thread([fd, n = bytes_] {
        UniqueFd c(fd);
        std::string got;
        char buf[4096];
        // The head may arrive in several pieces, so the blank line is looked for in all that was
        // gathered. A probe from `wait_listening` sends nothing and ends at the `recv` of zero.
        while (got.find("\r\n\r\n") == std::string::npos) {
          ssize_t r = ::recv(fd, buf, sizeof buf, 0);
          if (r <= 0) return;
          got.append(buf, static_cast<std::size_t>(r));
        }
        static const std::string block(65536, 'z');
        std::size_t left = n;
        while (left > 0) {
          // `send` may take less than it was offered, so `left` falls by what it really took.
          // MSG_NOSIGNAL turns a client that has gone into an error return; the SIGPIPE would
          // otherwise end the whole bench.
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

constexpr std::size_t kSpliceTotal = 256u << 20;  // bytes per round, over all connections
constexpr int kSpliceRounds = 7;

// One round: `conns` downloads at once through `port`, kSpliceTotal bytes
// in all; MB/s, or nothing when a connection failed or came short. Each
// connection's time to its first byte (µs) goes to `ttfb`.
std::optional<double> download(std::uint16_t port, int conns, std::vector<double>& ttfb) {
  // 256 MiB over 1, 16 or 256 connections is 256, 16 or 1 MiB each, with no remainder. `BM_Splice`
  // gives its `Source` the same quotient, and the length check below relies on the two being
  // equal.
  const std::size_t per = kSpliceTotal / static_cast<std::size_t>(conns);
  const std::string request = "GET / HTTP/1.1\r\nHost: bench.test\r\n\r\n";
  // One slot per connection, written only by its own thread, so no lock is needed; they are read
  // after the joins.
  std::vector<double> first(static_cast<std::size_t>(conns), 0);
  std::atomic<int> short_reads{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      // Started before `dial`, so the time to first byte includes the connect.
      auto t = std::chrono::steady_clock::now();
      UniqueFd s = dial(port);
      if (!s) {
        short_reads.fetch_add(1);
        return;
      }
      ::send(s.get(), request.data(), request.size(), MSG_NOSIGNAL);
      std::vector<char> buf(1 << 17);
      std::size_t got = 0;
      while (true) {
        // The server closes after its last byte, so the end of the stream marks the end of the
        // download. An error ends the loop too, and the comparison with `per` tells the two apart.
        ssize_t n = ::recv(s.get(), buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (got == 0) {
          first[static_cast<std::size_t>(i)] =
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count();
        }
        got += static_cast<std::size_t>(n);
      }
      if (got != per) {
        std::fprintf(stderr, "short read through port %u: %zu of %zu\n", port, got, per);
        short_reads.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Covers starting the threads and connecting as well as the transfer. A megabyte is 1e6 bytes
  // here, so a round of 0.1 s comes to about 2684 MB/s.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // One bad connection voids the round, and `ttfb` is left as it was, so no zero from an unfilled
  // slot gets into the medians.
  if (short_reads.load() > 0) return std::nullopt;
  ttfb.insert(ttfb.end(), first.begin(), first.end());
  return static_cast<double>(kSpliceTotal) / seconds / 1e6;
}

// The most threads of this process named `prefix`* seen while it runs,
// from /proc: kept out of the timed rounds, since reading hundreds of task
// names costs a share of the cores the bench is pinned to.
class ThreadPeak {
 public:
  explicit ThreadPeak(std::vector<std::string> prefixes)
      : prefixes_(std::move(prefixes)), peaks_(prefixes_.size(), 0), thread_([this] { loop(); }) {}
  ~ThreadPeak() { stop(); }
  // Called by hand and again by the destructor, hence the `joinable` test.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // To be read only after `stop()`: the counts are plain ints that the sampling thread writes, and
  // the join is what makes reading them sound.
  int peak(std::size_t i) const { return peaks_[i]; }

 private:
  void loop() {
    while (!stop_) {
      // Counted afresh on each pass, so a peak is the number of threads alive together and not a
      // sum over time. A thread may match several prefixes: one named egress-relay counts for both
      // of those `BM_Splice` asks for.
      std::vector<int> now(prefixes_.size(), 0);
      std::error_code ec;
      for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        // A thread can end between the listing and this read. The name then stays empty and
        // matches no prefix.
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        for (std::size_t i = 0; i < prefixes_.size(); ++i) now[i] += name.starts_with(prefixes_[i]) ? 1 : 0;
      }
      for (std::size_t i = 0; i < now.size(); ++i) peaks_[i] = std::max(peaks_[i], now[i]);
      // Polling no descriptors is just a 2 ms sleep. A thread that comes and goes between two
      // passes is not seen, so the peak is a lower bound.
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 2);
    }
  }
  std::vector<std::string> prefixes_;
  std::vector<int> peaks_;
  std::atomic<bool> stop_{false};
  // Declared last because members are initialised in this order: the thread starts running `loop`
  // at once and needs the prefixes, the peaks and the flag to exist.
  std::thread thread_;
};

double median_of(std::vector<double> v) { return kyv_bench::spread(std::move(v)).median; }

// The proxy beside socat (a process per connection, both on the same path
// to one download server), in interleaved rounds: MB/s of each and the
// proxy's speed over socat's per round; then, untimed, one round through
// each of the proxy with its threads counted and the server directly.
void BM_Splice(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  // Declared before socat and the proxy, so it is destroyed after them and the server outlasts
  // everything that connects to it.
  Source source(kSpliceTotal / static_cast<std::size_t>(conns));
  Child socat;
  const std::uint16_t socat_port = free_port();
  if (!spawn(socat, {"socat", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,fork,reuseaddr,backlog=1024", socat_port),
                     fmt::format("TCP:127.0.0.1:{}", source.port())})) {
    state.SkipWithError("socat cannot be started");
    return;
  }
  wait_listening(socat_port);
  const std::uint16_t proxy_port = free_port();
  auto settings = std::make_shared<kyv_egress::upstream::Settings>();
  // Ties the name in the policy to the download server's address, so both paths end at the same
  // server. The proxy listens on `proxy_port`, while the server's own port appears only in this
  // pin.
  settings->pin("bench.test", net::SocketAddr{*net::parse_ip("127.0.0.1"), source.port()});
  auto env = std::make_shared<kyv_egress::Env>();
  env->settings = settings;
  env->log = [](const std::string&) {};
  Policy policy;
  policy.entries = {Entry{false, "bench.test", proxy_port}};
  kyv_egress::proxy::Proxy proxy(
      env, kyv_egress::proxy::ProxyConfig{"bench", "bench", "bench", policy, 0x7f000001, 8, false});
  proxy.sync_ports();
  wait_listening(proxy_port);

  std::vector<double> kyv_ttfb, peer_ttfb, direct_ttfb;
  kyv_bench::Rounds rounds;
  std::optional<double> direct;
  int threads_peak = 0, relay_threads = 0;
  for (auto _ : state) {
    // False when either side's download gave nothing. The whole benchmark is then skipped, since a
    // ratio over incomplete rounds would mean little.
    if (!kyv_bench::interleave(
            kSpliceRounds, rounds, [&](int) { return download(proxy_port, conns, kyv_ttfb); },
            [&](int) { return download(socat_port, conns, peer_ttfb); })) {
      state.SkipWithError("a download came short");
      return;
    }
    // The first-byte times of the counted round are thrown away, because the sampling of /proc
    // runs beside it and would disturb them.
    std::vector<double> unused;
    ThreadPeak peak({"egress-", "egress-relay"});
    if (!download(proxy_port, conns, unused)) {
      state.SkipWithError("a download came short");
      return;
    }
    // Ends the sampling before the peaks are read, and before the direct download, which should
    // not share the cores with it.
    peak.stop();
    threads_peak = peak.peak(0);
    relay_threads = peak.peak(1);
    direct = download(source.port(), conns, direct_ttfb);
    if (!direct) {
      state.SkipWithError("a direct download came short");
      return;
    }
  }
  kyv_bench::print_rounds(fmt::format("splice, {} connection{}", conns, conns == 1 ? "" : "s"), "proxy", "socat",
                          rounds, 1, "MB/s", false, "target: at least 1.5x");
  // `direct` can be dereferenced here because the one iteration either filled it or returned
  // early.
  std::printf("  direct %.0f MB/s; proxy threads at most %d (relay %d); time to first byte median: proxy %.0f us, "
              "socat %.0f us, direct %.0f us\n",
              *direct, threads_peak, relay_threads, median_of(kyv_ttfb), median_of(peer_ttfb),
              median_of(direct_ttfb));
  kyv_bench::set_counters(state, "MBps", rounds, 1);
  state.counters["direct_MBps"] = *direct;
  state.counters["proxy_threads_max"] = threads_peak;
  state.counters["relay_threads"] = relay_threads;
  state.counters["kyv_ttfb_us"] = median_of(kyv_ttfb);
  state.counters["peer_ttfb_us"] = median_of(peer_ttfb);
}
// One iteration is enough since the loop body holds all the interleaved rounds. Real time is used
// because the work is done in other threads and processes, which the CPU time of this thread would
// miss.
BENCHMARK(BM_Splice)
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->ArgName("conns")
    ->UseRealTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// ---------------------------------------------------------------------------
// Interception

const std::string kSecret = "bench-secret-value/0123456789";

// A figure that could not be read from wrk's output stays zero.
struct Wrk {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

// Anything but us and s is taken as already in milliseconds: 850 us gives 0.85, 1.2 s gives 1200
// and 3.5 ms stays 3.5.
double to_ms(const std::string& v, const std::string& unit) {
  double x = std::stod(v);
  if (unit == "us") return x / 1000;
  if (unit == "s") return x * 1000;
  return x;
}

// Five seconds over 32 connections on 4 threads. The rate and percentiles are picked out of wrk's
// printed report, where the unit of a latency varies with its size, so it is captured along with
// the number.
Wrk run_wrk(const std::string& url, const std::string& header) {
  auto r = kyv_core::process::run_collected(
      {"wrk", "-t", "4", "-c", "32", "-d", "5s", "--latency", "-H", header, url});
  Wrk w;
  if (!r) return w;
  std::smatch m;
  if (std::regex_search(r->out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) w.rps = std::stod(m[1]);
  if (std::regex_search(r->out, m, std::regex(R"(50%\s+([0-9.]+)(us|ms|s))"))) w.p50_ms = to_ms(m[1], m[2]);
  if (std::regex_search(r->out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) w.p99_ms = to_ms(m[1], m[2]);
  // No rate means the run did not work, so wrk's own output is shown to tell why.
  if (w.rps == 0) std::fprintf(stderr, "wrk: %s\n%s\n", r->out.c_str(), r->err.c_str());
  return w;
}

// Answers every lookup with the value that the mitmdump addon also puts in, so both sides do the
// same replacement.
class Secrets : public kyv_egress::SecretSource {
 public:
  std::expected<std::string, std::string> get(const std::string&, const std::string&) override { return kSecret; }
};

void BM_Intercept(benchmark::State& state) {
  const bool mitm = state.range(0) == 1;
  // Static, so the run for the proxy and the one for mitmdump share one directory. The CA state
  // directory is set along with it, before `Ca::ensure` is reached.
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("kyv-egress-bench-{}", ::getpid());
    fs::create_directories(d);
    kyv_core::egress::ca::set_state_dir(d / "state");
    return d;
  }();
  // nginx: TLS on the loopback, answering with the secret it received.
  std::uint16_t nginx_port = free_port();
  // Self-signed for localhost, the name that the policy entry and wrk's URL use. Each run writes a
  // new one, before nginx is started to load it.
  auto r = kyv_core::process::run_collected(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       (dir / "up.key").string(), "-out", (dir / "up.crt").string(), "-days", "2", "-subj", "/CN=localhost",
       "-addext", "subjectAltName=DNS:localhost"});
  if (!r || r->status != 0) {
    state.SkipWithError("openssl");
    return;
  }
  // The stream is a temporary, closed at the end of the statement, so the file is complete when
  // nginx reads it. "daemon off" keeps nginx as the process that was spawned, which `Child` can
  // then end. The request's key header is echoed in the body so that the way back has a secret to
  // scrub, and the high keepalive_requests keeps reconnects out of the figures.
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
  // What wrk sends in place of the secret. Either proxy must swap it for the secret towards nginx
  // and swap it back in the answer.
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
    // Reverse mode puts mitmdump in front of nginx just as the proxy is, and --ssl-insecure lets
    // it accept the self-signed certificate.
    if (!spawn(mitmdump, {"mitmdump", "-q", "--mode", fmt::format("reverse:https://127.0.0.1:{}", nginx_port),
                          "--listen-host", "127.0.0.1", "-p", std::to_string(port), "--ssl-insecure", "-s",
                          (dir / "addon.py").string()})) {
      state.SkipWithError("mitmdump cannot be started");
      return;
    }
  } else {
    auto settings = std::make_shared<kyv_egress::upstream::Settings>();
    // Leads localhost to nginx's port, since `port` is the proxy's own. The certificate is handed
    // over next because no system authority has signed it.
    settings->pin("localhost", net::SocketAddr{*net::parse_ip("127.0.0.1"), nginx_port});
    (void)settings->trust_file(dir / "up.crt");
    auto env = std::make_shared<kyv_egress::Env>();
    env->settings = settings;
    env->secrets = std::make_shared<Secrets>();
    env->log = [](const std::string&) {};
    Policy policy;
    Entry e{false, "localhost", port};
    policy.entries = {e};
    // The secret is bound to the same entry that is listened on, and its placeholder is the string
    // wrk sends; a different one would leave nothing to replace.
    policy.secrets = {{"KEY", "key", {e}, placeholder}};
    proxy = std::make_unique<kyv_egress::proxy::Proxy>(
        env, kyv_egress::proxy::ProxyConfig{"bench", "bench", "bench", policy, 0x7f000001, 8, false});
    auto ca = kyv_core::egress::ca::Ca::ensure("bench");
    // The policy is given again together with the CA, ahead of `sync_ports`, so that the CA is in
    // place before wrk makes its first TLS connection.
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
  // A fixed seed, so the secrets and the text are the same on every run and the two scans can be
  // compared.
  std::mt19937 rng(3);
  std::vector<kyv_egress::rewrite::Pair> pairs;
  for (int i = 0; i < secrets; ++i) {
    std::string v;
    // The alphabet has 38 characters: 26 letters, 10 digits, the slash and the plus.
    for (int j = 0; j < 32; ++j) v.push_back("abcdefghijklmnopqrstuvwxyz0123456789/+"[rng() % 38]);
    pairs.push_back({fmt::format("kyv_placeholder_{:032x}", i), v});
  }
  auto patterns = kyv_egress::rewrite::scrub_patterns(pairs);
  // JSON-like text with a secret now and then.
  std::string body;
  // Stops at the first length of 1 MiB or more. A piece is 61 bytes and about one in fifty is
  // followed by a 32-byte secret, which makes some 17,000 pieces and 340 secrets.
  while (body.size() < (1u << 20)) {
    body += R"({"id": 12345, "name": "some text here", "tags": ["x", "y"]}, )";
    if (rng() % 50 == 0) body += pairs[rng() % pairs.size()].value;
  }
  for (auto _ : state) {
    if (plain) {
      // The whole text goes through in one call and no output is built here, so this side measures
      // the search, while the other also pays for the rewritten copy.
      std::size_t end = 0;
      benchmark::DoNotOptimize(kyv_egress::rewrite::scan_plain(body, body.size(), patterns, end));
    } else {
      kyv_egress::rewrite::Scrubber s(patterns);
      std::string out;
      // Fed in pieces of 64 KiB, as a stream would be, so a secret may lie across two of them. The
      // scrubber is therefore one object for the whole text, and `finish` must follow to hand over
      // what it still holds.
      for (std::size_t at = 0; at < body.size(); at += 65536) out += s.run(std::string_view(body).substr(at, 65536), false);
      out += s.finish();
      benchmark::DoNotOptimize(out);
    }
  }
  // Counts the input bytes, the same for both variants, so their rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetLabel(plain ? "plain scan" : "prefiltered");
}
// Both variants at each of the three sizes, six runs in all. The second argument counts secrets,
// not the patterns made from them.
BENCHMARK(BM_Scrub)->ArgsProduct({{0, 1}, {1, 8, 16}})->ArgNames({"plain", "secrets"});

}  // namespace

KYV_BENCH_MAIN()

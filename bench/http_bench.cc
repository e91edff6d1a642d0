// The daemon's HTTP core beside nginx on loopback, in one run: GET /healthz
// with one connection per request (wrk, Connection: close) at 64 and 256
// connections, and mutual-TLS handshakes per second (openssl s_time -new
// with a client certificate, P-256 keys on both sides).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "kyv_core/process.h"
#include "kyv_server/server/listen.h"
#include "support/main.h"
#include "support/port.h"
#include "support/run.h"

// The first benchmark to run builds one shared fixture, which makes a small certificate authority,
// serves kyv's HTTP core from two threads of this process and starts nginx as a child. Each
// benchmark then picks a port of one peer, lets an external load tool run for a fixed time against
// it and turns the tool's printed text into counters. Those counters are the result: the time the
// benchmark library reports is little more than the tool's own run length. The fixture lives until
// the process exits, then stops both servers and deletes its directory.
extern char** environ;

namespace {

using kyv_bench::output_of;
using kyv_bench::free_port;
using kyv_bench::number_after;
using kyv_bench::ms_of;

namespace fs = std::filesystem;
namespace listen = kyv_server::server::listen;
namespace http = kyv_server::server::http;
namespace conn = kyv_server::server::conn;

// Certificates, both servers and their ports, made once for the run.
struct Peers {
  fs::path dir = fs::temp_directory_path() / fmt::format("kyv-http-bench-{}", ::getpid());
  int kyv_http = 0, kyv_tls = 0, nginx_http = 0, nginx_tls = 0;
  // Declared ahead of server and loops, so it is destroyed after them.
  listen::Shutdown stop;
  std::shared_ptr<listen::HttpServer> server;
  std::vector<std::thread> loops;
  pid_t nginx = -1;

  Peers() {
    fs::create_directories(dir / "logs");
    const std::string d = dir.string();
    const char* ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    // One CA signs both the server and the client certificate, so ca.crt is all that either end
    // needs to verify the other.
    output_of(fmt::format("cd {0} && openssl req -x509 {1} -keyout ca.key -out ca.crt -days 2 -subj /CN=ca 2>/dev/null && "
                    "for n in server client; do openssl req {1} -keyout $n.key -out $n.csr -subj /CN=$n 2>/dev/null && "
                    "openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $n.crt -days 2 "
                    "2>/dev/null; done",
                    d, ec));
    kyv_http = free_port();
    kyv_tls = free_port();
    nginx_http = free_port();
    nginx_tls = free_port();

    conn::Limits limits;  // the daemon's own
    server = std::make_shared<listen::HttpServer>(stop, limits);
    auto healthz = std::make_shared<const std::function<http::Response(const http::Request&)>>(
        [](const http::Request&) { return http::Response::json(200, {{"ok", true}}); });
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, (dir / "server.crt").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, (dir / "server.key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx, (dir / "ca.crt").c_str(), nullptr);
    // On a server, SSL_VERIFY_PEER alone still admits a client that sends no certificate; the
    // second flag makes that handshake fail, matching ssl_verify_client on in the nginx
    // configuration.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    auto holder = std::make_shared<listen::TlsConfigHolder>(conn::TlsConfig(ctx, SSL_CTX_free));
    auto l1 = listen::HttpListener::bind_tcp(fmt::format("127.0.0.1:{}", kyv_http));
    auto l2 = listen::HttpListener::bind_tls(fmt::format("127.0.0.1:{}", kyv_tls), holder);
    // The lambda is mutable because the listener is moved out of its capture. The handler is
    // captured by value, since the local pointer is gone once the constructor returns.
    loops.emplace_back([this, l = std::move(l1), healthz]() mutable {
      listen::HttpServer::run(server, std::move(l), healthz);
    });
    loops.emplace_back([this, l = std::move(l2), healthz]() mutable {
      listen::HttpServer::run(server, std::move(l), healthz);
    });

    // Doubled braces come out of fmt as single ones, while {0} to {2} are filled in. With the
    // session cache and tickets off, nginx cannot resume a session. The temporary stream closes at
    // the end of the statement, so the file is complete before nginx reads it.
    std::ofstream(dir / "nginx.conf") << fmt::format(R"(
worker_processes auto;
pid {0}/nginx.pid;
error_log {0}/logs/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_timeout 0;
  server {{
    listen 127.0.0.1:{1};
    location / {{ default_type application/json; return 200 '{{"ok":true}}\n'; }}
  }}
  server {{
    listen 127.0.0.1:{2} ssl;
    ssl_certificate {0}/server.crt;
    ssl_certificate_key {0}/server.key;
    ssl_client_certificate {0}/ca.crt;
    ssl_verify_client on;
    ssl_session_cache off;
    ssl_session_tickets off;
    location / {{ return 200 'ok\n'; }}
  }}
}}
)",
                                                     d, nginx_http, nginx_tls);
    // With "daemon off;" nginx stays in the foreground, so the spawned pid remains its master
    // process, the one the destructor signals and waits for.
    std::vector<std::string> argv{"/usr/sbin/nginx", "-p", d, "-c", (dir / "nginx.conf").string(), "-g",
                                  "daemon off;"};
    // These pointers refer into argv's strings, so argv must stay unchanged until the spawn call
    // returns.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::posix_spawn(&nginx, args[0], nullptr, nullptr, args.data(), environ);
    // Polls until nginx answers, sleeping at most 200 x 20 ms = 4 s in total, plus the time curl
    // itself takes.
    for (int i = 0; i < 200; ++i) {
      if (output_of(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/", nginx_http)) == "200") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Peers() {
    if (nginx > 0) {
      ::kill(nginx, SIGQUIT);
      ::waitpid(nginx, nullptr, 0);
    }
    // The order matters: stop is set before the joins that wait for the loops to return, and drain
    // runs once no loop is left. The directory goes last, as nginx keeps its logs and pid file
    // there.
    stop.set();
    for (auto& t : loops) t.join();
    listen::HttpServer::drain(*server, std::chrono::seconds(10));
    fs::remove_all(dir);
  }
};

Peers& peers() {
  // As the daemon does at start: a peer that hangs up mid-write is an
  // error of that write, not the end of the process.
  kyv_core::process::init();
  // Built on the first call only, after init has run.
  static Peers p;
  return p;
}

void healthz(benchmark::State& state, bool nginx) {
  auto& p = peers();
  const int port = nginx ? p.nginx_http : p.kyv_http;
  const int conns = static_cast<int>(state.range(0));
  std::string out;
  for (auto _ : state) {
    // wrk spreads the connections over its four threads: 64 gives 16 per thread, 256 gives 64.
    out = output_of(fmt::format("wrk -t4 -c{} -d5s --latency -H 'Connection: close' http://127.0.0.1:{}/healthz 2>&1",
                          conns, port));
  }
  state.counters["req_per_s"] = number_after(out, R"(Requests/sec:\s+([0-9.]+))");
  state.counters["p99_ms"] = ms_of(out, "99%");
  // wrk prints this line only when such responses occurred.
  state.counters["non_2xx"] = number_after(out, R"(Non-2xx or 3xx responses:\s+([0-9]+))");
  state.counters["socket_errors"] = number_after(out, R"(connect ([0-9]+),)");
}

void mtls(benchmark::State& state, bool nginx) {
  auto& p = peers();
  const int port = nginx ? p.nginx_tls : p.kyv_tls;
  std::string out;
  for (auto _ : state) {
    // Without a -www page, s_time only completes handshakes and sends no request, so the differing
    // response bodies of the two TLS servers play no part.
    out = output_of(fmt::format("openssl s_time -connect 127.0.0.1:{} -new -time 5 -cert {}/client.crt -key {}/client.key "
                          "-CAfile {}/ca.crt 2>&1",
                          port, p.dir.string(), p.dir.string(), p.dir.string()));
  }
  double n = number_after(out, R"(([0-9]+) connections in [0-9.]+s)");
  double secs = number_after(out, R"(connections in ([0-9.]+)s)");
  // A zero time yields 0 instead of a division by zero.
  state.counters["handshakes_per_s"] = secs > 0 ? n / secs : 0;
}

void BM_Healthz_Kyv(benchmark::State& s) { healthz(s, false); }
void BM_Healthz_Nginx(benchmark::State& s) { healthz(s, true); }
void BM_MutualTls_Kyv(benchmark::State& s) { mtls(s, false); }
void BM_MutualTls_Nginx(benchmark::State& s) { mtls(s, true); }

// Each Arg becomes state.range(0), the connection count. One iteration is fixed because a single
// run already lasts five seconds, and real time is used because the load comes from child
// processes, whose CPU time this thread's clock would miss.
BENCHMARK(BM_Healthz_Kyv)->Arg(64)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Healthz_Nginx)->Arg(64)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MutualTls_Kyv)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MutualTls_Nginx)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

KYV_BENCH_MAIN()

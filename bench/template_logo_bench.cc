// Template logos in one run:
// - cached hits through the logo route of kyv serve on the simulator (a
//   signed-in account's bearer token, one request per connection), driven
//   by wrk at 1, 16 and 64 connections, beside nginx serving the same bytes
//   with the same five headers and also closing each connection;
// - cold fetches of 100 distinct 200 KiB logos from caddy over TLS on
//   loopback through Logos::get, beside one `curl -so` per address, one
//   after another;
// - the dry-run time of each built-in template through template_deploy.
// For reading the figures: /healthz on the same listener (its floor with
// one thread per connection and no admission), the two halves of a hit in
// process (the bearer token's check through the accounts store's readers,
// and a cached image answered after the status of its file), and the cold
// fetches without the cache's files.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/templates/catalog.h"
#include "kyv_core/net.h"
#include "kyv_daemon/templates/logo.h"
#include "kyv_server/auth/store.h"
#include "support/main.h"
#include "support/port.h"
#include "support/run.h"
#include "support/serve.h"
#include "support/sim.h"
#include "support/test_tls.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace net = kyv_core::net;
namespace logo = kyv_daemon::daemon::templates::logo;
using kyv_bench::ms_of;
using kyv_bench::number_after;
using kyv_bench::output_of;

// The size is shared by Hits and InProcess, so the in-process figures describe the same 20480-byte
// image that wrk fetches over HTTP.
constexpr std::size_t kCachedBytes = 20 * 1024;
constexpr std::size_t kColdBytes = 200 * 1024;
constexpr int kColdLogos = 100;
// The first "bench" is the name given to template_catalog_add and the last "logo" follows the id
// in catalog/logo.yaml. nginx serves the very same path, so one wrk command line fits both
// servers.
const std::string kLogoPath = "/api/v1/templates/bench/logo/logo";

// The stream is a temporary that flushes and closes at the end of its statement, so a process
// started after put returns reads the whole file.
void put(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

// A PNG signature over pseudo-random bytes: the cache sniffs only the head.
std::string png_of(std::size_t size, unsigned seed) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  // The sequence of mt19937 is fixed by the standard, so equal seeds give equal bytes: seed 1
  // yields the same image in Hits and InProcess, while Site uses seeds 100 to 199 for distinct
  // logos.
  std::mt19937 gen(seed);
  while (out.size() < size) out.push_back(static_cast<char>(gen() & 0xff));
  return out;
}

// Starts a program with its stdout and stderr sent to /dev/null and returns its pid, or -1.
// argv[0] must be a full path because posix_spawn does not search PATH, and env is the child's
// whole environment: nothing is inherited. Both vectors are taken by value because the call wants
// mutable char pointers, which point into these strings until it returns.
pid_t spawn_quiet(std::vector<std::string> argv, std::vector<std::string> env) {
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, and leaves pid unspecified on
  // failure, hence the reset to -1 that callers and stop rely on.
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  ::posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A successful dial is the sign of readiness. The port is tried about every 20 ms for up to 30 s,
// on the steady clock so that a change of wall time cannot shorten or stretch the wait.
bool wait_listening(int port) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (kyv_bench::dial_tcp(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Signals the child and waits for it, so it is gone before its directory is removed. The guard
// matters: kill with 0 or -1 would reach a whole process group or every process we may signal.
// Setting pid to -1 makes a second call harmless.
void stop(pid_t& pid, int sig) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// ---- cached hits ----

// kyv serve with a native catalog whose template's logo sits in the cache
// as the daemon stores it, and nginx with the same bytes and headers.
struct Hits {
  // Declared before serve, so it is destroyed after it.
  kyv_bench::Sim sim{"kyv-logo-bench"};
  fs::path dir, web;
  kyv_bench::Serve serve;
  bool serving = false;  // kyv serve is up with the catalog added
  int nginx_port = kyv_bench::free_port();
  pid_t nginx = -1;
  std::string token;
  std::string kyv_head, nginx_head;
  // Holds the failure that ended the set-up. Empty means that both servers answered the exact
  // image, which BM_LogoHits requires before it measures.
  std::string error;

  Hits() {
    char tmpl[] = "/tmp/kyv-logo-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    serve.state = dir / "state";
    const std::string image = png_of(kCachedBytes, 1);
    const std::string address = "https://logo.bench/logo.png";
    put(dir / "catalog/logo.yaml", fmt::format("id: logo\nname: Logo\nlogo: {}\napps:\n"
                                               "  - {{name: web, image: 'docker:nginx'}}\n",
                                               address));
    // The file name is derived from the same address that logo.yaml names, and the file is in
    // place before kyv serve starts, so the route can answer without a fetch from logo.bench.
    put(serve.state / "templates/logos" / logo::Logos::key(address), image);
    try {
      // The store is local to the try block, so it is released before kyv serve starts on the same
      // state directory.
      auto store = kyv_server::auth::AuthStore::open_with(serve.state / "kyv.db", {});
      // A member of an org other than default, with a token of that org.
      auto user = store->create_user("reader@example.com", "Reader", std::nullopt, false);
      const auto acme = kyv_core::org::OrgId::parse("acme");
      store->ensure_org(acme);
      store->set_member(acme, user.id, kyv_server::auth::Role::Member);
      token = store->create_api_token_scoped(user.id, acme, "bench", std::nullopt, {}).secret;
    } catch (const std::exception& e) {
      error = fmt::format("the account could not be made: {}", e.what());
      return;
    }
    if (!sim.ready() || !serve.start(sim, {}, dir / "serve.err")) {
      error = "kyv serve did not start";
      return;
    }
    // The answer is the raw HTTP reply, so success is read from its status line. The location is
    // an absolute path under dir, which must stay until the server has stopped.
    auto added = serve.call("template_catalog_add",
                            nlohmann::json{{"name", "bench"}, {"format", "native"}, {"location", (dir / "catalog").string()}}
                                .dump());
    if (!added.starts_with("HTTP/1.1 200")) {
      error = "template_catalog_add failed: " + added;
      return;
    }
    // Set before nginx is tried: BM_HealthzHits and BM_DryRunBuiltin need kyv serve alone and
    // still run when nginx fails.
    serving = true;
    // nginx's workers run as nobody: its files live in a directory they
    // can read.
    char web_tmpl[] = "/tmp/kyv-logo-nginx-XXXXXX";
    web = ::mkdtemp(web_tmpl);
    // mkdtemp creates the directory with mode 0700; this widens it to 0755.
    fs::permissions(web, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    put(web / "www/logo.png", image);
    fs::permissions(web / "www/logo.png", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::others_read);
    // nginx does not create the directory of its error log, so it has to exist before the start.
    fs::create_directories(web / "logs");
    // Doubled braces come out as single ones; {0} is the directory, {1} the port and {2} the logo
    // path. The empty types block leaves no mapping for .png, so default_type decides the content
    // type, and keepalive_timeout 0 closes the connection after each reply.
    put(web / "nginx.conf", fmt::format(R"(
worker_processes auto;
pid {0}/nginx.pid;
error_log {0}/logs/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_timeout 0;
  types {{ }}
  server {{
    listen 127.0.0.1:{1};
    location = {2} {{
      default_type image/png;
      alias {0}/www/logo.png;
      add_header X-Content-Type-Options nosniff;
      add_header Cache-Control "private, max-age=86400";
      add_header Cross-Origin-Resource-Policy same-origin;
      add_header Content-Security-Policy "default-src 'none'; style-src 'unsafe-inline'; sandbox";
    }}
  }}
}}
)",
                                        web.string(), nginx_port, kLogoPath));
    // With "daemon off;" the master stays in the foreground, so the pid kept here is the master's
    // and the SIGQUIT in the destructor reaches it. Otherwise the spawned process would fork and
    // exit.
    nginx = spawn_quiet({"/usr/sbin/nginx", "-p", web.string(), "-c", (web / "nginx.conf").string(), "-g", "daemon off;"},
                        {"PATH=/usr/bin:/bin"});
    if (nginx < 0 || !wait_listening(nginx_port)) {
      error = "nginx did not start";
      return;
    }
    // One request is sent to both servers before any load, so that a wrong status or body stops
    // the benchmark instead of being measured.
    const std::string get = fmt::format(
        "GET {} HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n", kLogoPath, token);
    auto a = kyv_bench::round_trip(kyv_bench::dial_tcp(serve.port), get);
    auto b = kyv_bench::round_trip(kyv_bench::dial_tcp(nginx_port), get);
    kyv_head = a.substr(0, a.find("\r\n\r\n"));
    nginx_head = b.substr(0, b.find("\r\n\r\n"));
    // Bodies are compared byte for byte after the blank line. If there is none, find gives npos
    // and npos + 4 wraps to 3, which is inside a reply known to hold at least the 12 characters of
    // the prefix, so the comparison fails instead of substr throwing.
    if (!a.starts_with("HTTP/1.1 200") || a.substr(a.find("\r\n\r\n") + 4) != image) {
      error = "the logo route did not answer the cached image: " + kyv_head;
    } else if (!b.starts_with("HTTP/1.1 200") || b.substr(b.find("\r\n\r\n") + 4) != image) {
      error = "nginx did not answer the image: " + nginx_head;
    }
  }
  // Both servers stop before their directories go. web is still empty when the constructor
  // returned before making it. SIGQUIT asks nginx for a graceful shutdown.
  ~Hits() {
    stop(nginx, SIGQUIT);
    serve.stop();
    fs::remove_all(dir);
    if (!web.empty()) fs::remove_all(web);
  }
};

// Built on first use, so a run filtered to other benchmarks starts neither server. A failed set-up
// is not retried: later callers see the same error.
Hits& hits() {
  static Hits h;
  return h;
}

// Figures of the kyv cases by connection count, kept for the nginx cases that run later.
std::map<int, double> kyv_rate, kyv_p99;

// Runs wrk for five seconds and returns its text. wrk needs at least one connection per thread, so
// the thread count is 1 for 1 connection and 4 for 16 or 64. Its stderr is merged in so that a
// failure shows up in the text.
std::string wrk(int conns, const std::string& token, int port, const std::string& path) {
  return output_of(fmt::format("wrk -t{} -c{} -d5s --latency -H 'Connection: close' -H 'Authorization: Bearer {}' "
                               "http://127.0.0.1:{}{} 2>&1",
                               std::min(conns, 4), conns, token, port, path));
}

void BM_LogoHits(benchmark::State& state, bool nginx) {
  auto& h = hits();
  if (!h.error.empty()) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  const int conns = static_cast<int>(state.range(0));
  const int port = nginx ? h.nginx_port : h.serve.port;
  std::string out;
  for (auto _ : state) {
    // One iteration is one whole wrk run, so the benchmark's own time is about five seconds
    // whatever the server does; the results are in the counters.
    out = wrk(conns, h.token, port, kLogoPath);
  }
  const double rate = number_after(out, R"(Requests/sec:\s+([0-9.]+))");
  const double p99 = ms_of(out, "99%");
  state.counters["req_per_s"] = rate;
  state.counters["p50_ms"] = ms_of(out, "50%");
  state.counters["p99_ms"] = p99;
  state.counters["non_2xx"] = number_after(out, R"(Non-2xx or 3xx responses:\s+([0-9]+))");
  // wrk puts these counts on one line; "connect 0, read 3, write 0, timeout 2" gives 0 + 3 + 2 =
  // 5.
  state.counters["socket_errors"] =
      number_after(out, R"(Socket errors: connect ([0-9]+))") + number_after(out, R"(read ([0-9]+), write)") +
      number_after(out, R"(timeout ([0-9]+))");
  if (rate == 0) state.SkipWithError(("wrk gave no rate: " + out).c_str());
  if (!nginx) {
    kyv_rate[conns] = rate;
    kyv_p99[conns] = p99;
  } else if (rate > 0 && p99 > 0 && kyv_rate.contains(conns)) {
    state.counters["kyv_rate_ratio"] = kyv_rate[conns] / rate;  // target: at least 0.8
    state.counters["kyv_p99_ratio"] = kyv_p99[conns] / p99;     // target: at most 1.5
  }
}

// The listener's own floor, for comparison: /healthz on the same TCP
// listener, one request per connection, no admission and no body.
void BM_HealthzHits(benchmark::State& state) {
  auto& h = hits();
  // Tests serving and not error, since a failure of nginx does not matter here.
  if (!h.serving) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  std::string out;
  for (auto _ : state) out = wrk(static_cast<int>(state.range(0)), h.token, h.serve.port, "/healthz");
  state.counters["req_per_s"] = number_after(out, R"(Requests/sec:\s+([0-9.]+))");
  state.counters["p50_ms"] = ms_of(out, "50%");
  state.counters["p99_ms"] = ms_of(out, "99%");
}

// What a hit costs inside the process, for reading the figures above: the
// bearer token's check through the accounts store, and a cached image read
// from its file.
// One store and one cached file for every thread of these two.
struct InProcess {
  fs::path dir;
  // Held by pointer so that the destructor can release it before the directory is deleted.
  std::unique_ptr<kyv_server::auth::AuthStore> store;
  std::string token;
  std::unique_ptr<logo::Logos> logos;
  // put and get must both use this address, since the cache file's name is its key.
  const std::string address = "https://logo.bench/logo.png";
  std::string error;

  InProcess() {
    char tmpl[] = "/tmp/kyv-logo-inproc-XXXXXX";
    dir = ::mkdtemp(tmpl);
    try {
      store = kyv_server::auth::AuthStore::open_with(dir / "kyv.db", {});
      auto user = store->create_user("reader@example.com", "Reader", std::nullopt, false);
      const auto acme = kyv_core::org::OrgId::parse("acme");
      store->ensure_org(acme);
      store->set_member(acme, user.id, kyv_server::auth::Role::Member);
      token = store->create_api_token_scoped(user.id, acme, "bench", std::nullopt, {}).secret;
    } catch (const std::exception& e) {
      error = e.what();
    }
    // The fetcher always fails, so a cache miss ends BM_CachedGet with an error instead of timing
    // a network fetch.
    logos = std::make_unique<logo::Logos>(dir / "logos", [](const std::string&) -> std::expected<std::string, std::string> {
      return std::unexpected("no fetch in this bench");
    });
    put(dir / "logos" / logo::Logos::key(address), png_of(kCachedBytes, 1));
  }
  ~InProcess() {
    store.reset();
    fs::remove_all(dir);
  }
};

// Initialisation of a local static is thread-safe: when up to 16 benchmark threads arrive
// together, one builds the object and the others wait for it.
InProcess& in_process() {
  static InProcess p;
  return p;
}

void BM_TokenCheck(benchmark::State& state) {
  auto& f = in_process();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto p = f.store->authenticate_token(f.token);
    if (!p) {
      state.SkipWithError("the token was refused");
      // SkipWithError does not leave the loop by itself, so the break is needed.
      break;
    }
    benchmark::DoNotOptimize(p);
  }
}

void BM_CachedGet(benchmark::State& state) {
  // error is not checked because it only concerns the account; the cache is set up even when the
  // store failed.
  auto& f = in_process();
  for (auto _ : state) {
    auto img = f.logos->get(f.address);
    if (!img) {
      state.SkipWithError("no cached image");
      break;
    }
    benchmark::DoNotOptimize(img);
  }
}

// ---- cold fetches ----

struct Site {
  fs::path dir;
  int port = kyv_bench::free_port();
  pid_t pid = -1;
  // The certificate in PEM form, which options() installs as the root.
  std::string cert;
  std::vector<std::string> urls;

  Site() {
    char tmpl[] = "/tmp/kyv-logo-site-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // The certificate is for the name logo.bench, so the addresses must use that name, and each
    // client is told separately that it means loopback.
    auto [c, k] = kyv_test::make_self_signed({"logo.bench"}, {});
    cert = c;
    put(dir / "cert.pem", c);
    put(dir / "key.pem", k);
    for (int i = 0; i < kColdLogos; ++i) {
      std::string name = fmt::format("l{:03}.png", i);
      put(dir / "www" / name, png_of(kColdBytes, 100 + static_cast<unsigned>(i)));
      urls.push_back(fmt::format("https://logo.bench:{}/{}", port, name));
    }
    // With admin and auto_https off, caddy opens no admin endpoint and neither obtains
    // certificates nor adds redirects; it uses the key pair written above. http_port gets a free
    // port in place of the default.
    put(dir / "Caddyfile", fmt::format("{{\n\tadmin off\n\tauto_https off\n\thttp_port {}\n}}\nhttps://:{} {{\n\ttls {} {}\n"
                                       "\troot * {}\n\tfile_server\n}}\n",
                                       kyv_bench::free_port(), port, (dir / "cert.pem").string(),
                                       (dir / "key.pem").string(), (dir / "www").string()));
    // HOME points into dir, so what caddy stores under its home is removed with the site.
    pid = spawn_quiet({"/usr/bin/caddy", "run", "--config", (dir / "Caddyfile").string(), "--adapter", "caddyfile"},
                      {"HOME=" + dir.string()});
    // A caddy that never listens is stopped here, which sets pid to -1. The cold benchmarks
    // therefore need only test pid <= 0.
    if (pid > 0 && !wait_listening(port)) stop(pid, SIGTERM);
  }
  ~Site() {
    stop(pid, SIGTERM);
    fs::remove_all(dir);
  }

  // The tests' options: this certificate as the only root, loopback
  // allowed, logo.bench resolved to it.
  logo::FetchOptions options() const {
    logo::FetchOptions o;
    o.tls = net::tls_with_roots(*net::RootStore::from_pem(cert));
    o.allow_private = true;
    o.dialer.resolver = [](const std::string&, std::uint16_t) -> std::expected<std::vector<net::IpAddr>, std::string> {
      return std::vector<net::IpAddr>{*net::parse_ip("127.0.0.1")};
    };
    return o;
  }
};

Site& site() {
  static Site s;
  return s;
}

void BM_ColdLogos(benchmark::State& state) {
  auto& s = site();
  if (s.pid <= 0) {
    state.SkipWithError("caddy did not start (scripts/install-deps installs it)");
    return;
  }
  // Built once outside the loop, so parsing the root certificate is not timed. The fetcher below
  // keeps a reference to it, so it must outlive every Logos.
  const auto options = s.options();
  int run = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new directory for each iteration, cache-0, cache-1 and so on, makes every get a miss.
    fs::path cache = s.dir / fmt::format("cache-{}", run++);
    logo::Logos logos(cache, [&options](const std::string& a) { return logo::https_get_with(a, options); });
    bytes = 0;
    state.ResumeTiming();
    for (const auto& url : s.urls) {
      auto img = logos.get(url);
      if (!img) {
        state.SkipWithError(("no image from " + url).c_str());
        return;
      }
      bytes += img->bytes.size();
    }
    state.PauseTiming();
    fs::remove_all(cache);
    state.ResumeTiming();
  }
  // bytes is reset in each iteration, so this checks the last one: 100 logos of 204800 bytes make
  // 20480000.
  if (bytes != kColdBytes * kColdLogos) state.SkipWithError("short images");
  state.counters["logos"] = kColdLogos;
}

// The fetches alone, without the cache's files: where the cold time goes.
void BM_ColdFetchOnly(benchmark::State& state) {
  auto& s = site();
  if (s.pid <= 0) {
    state.SkipWithError("caddy did not start (scripts/install-deps installs it)");
    return;
  }
  const auto options = s.options();
  for (auto _ : state) {
    for (const auto& url : s.urls) {
      auto body = logo::https_get_with(url, options);
      if (!body || body->size() != kColdBytes) {
        state.SkipWithError(("no image from " + url + ": " + (body ? "short" : body.error())).c_str());
        return;
      }
    }
  }
}

void BM_ColdCurl(benchmark::State& state) {
  auto& s = site();
  if (s.pid <= 0) {
    state.SkipWithError("caddy did not start (scripts/install-deps installs it)");
    return;
  }
  // curl's form is host:port:address, and an entry applies only to that port, so it must be the
  // one in the URLs.
  const std::string resolve = fmt::format("logo.bench:{}:127.0.0.1", s.port);
  const std::string ca = (s.dir / "cert.pem").string();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path out = s.dir / fmt::format("curl-{}", run++);
    fs::create_directories(out);
    state.ResumeTiming();
    for (std::size_t i = 0; i < s.urls.size(); ++i) {
      // Each address gets its own curl process, so the time includes a process start and a new TLS
      // connection per logo.
      auto st = kyv_bench::run_quietly({"/usr/bin/curl", "-so", (out / fmt::format("{}", i)).string(), "--cacert", ca,
                                        "--resolve", resolve, s.urls[i]});
      if (!st || !WIFEXITED(*st) || WEXITSTATUS(*st) != 0) {
        state.SkipWithError(("curl failed on " + s.urls[i]).c_str());
        return;
      }
    }
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  state.counters["logos"] = kColdLogos;
}

// ---- dry runs ----

void BM_DryRunBuiltin(benchmark::State& state) {
  auto& h = hits();
  if (!h.serving) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  static const auto texts = kyv_apps::templates::catalog::builtin_texts();
  const std::string id(texts.at(static_cast<std::size_t>(state.range(0))).first);
  state.SetLabel(id);
  // Generated host names need a public address this daemon has none of:
  // a domain is given where the template takes one.
  std::string body = nlohmann::json{{"template", "builtin/" + id},
                                    {"project", "bench"},
                                    {"values", {{"domain", id + ".bench.example"}}},
                                    {"dry_run", true}}
                         .dump();
  // An untimed trial picks the body: if the template refuses the domain value, the request is
  // built again without values, and the loop repeats the chosen one.
  if (!h.serve.call("template_deploy", body).starts_with("HTTP/1.1 200")) {
    body = nlohmann::json{{"template", "builtin/" + id}, {"project", "bench"}, {"dry_run", true}}.dump();
  }
  for (auto _ : state) {
    auto answer = h.serve.call("template_deploy", body);
    // The echoed flag is checked as well as the status, so only an answer marked as a dry run
    // counts.
    if (!answer.starts_with("HTTP/1.1 200") || answer.find("\"dry_run\":true") == std::string::npos) {
      state.SkipWithError(("dry run failed: " + answer.substr(0, 400)).c_str());
      break;
    }
  }
}

// The kyv cases are registered before the nginx ones, which need their figures for the ratios.
// Real time is used because the work happens in other processes and hardly shows in this thread's
// CPU time.
BENCHMARK_CAPTURE(BM_LogoHits, kyv, false)
    ->Arg(1)->Arg(16)->Arg(64)->ArgNames({"conns"})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LogoHits, nginx, true)
    ->Arg(1)->Arg(16)->Arg(64)->ArgNames({"conns"})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HealthzHits)->Arg(1)->Arg(16)->Arg(64)->ArgNames({"conns"})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Runs with 1, 2, 4, 8 and 16 threads on the one shared store.
BENCHMARK(BM_TokenCheck)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_CachedGet)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_ColdLogos)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ColdFetchOnly)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ColdCurl)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
// The range covers indexes 0 to 8 inclusive, nine templates; an index past the list would make
// at() throw in the benchmark.
BENCHMARK(BM_DryRunBuiltin)->DenseRange(0, 8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

KYV_BENCH_MAIN()

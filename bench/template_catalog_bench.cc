// A cold listing of a 300-template Coolify catalog served by Debian's caddy
// over TLS on loopback (GitHub's contents listing and raw-file host stood
// in by the same server), beside curl fetching the same 301 URLs with 12
// parallel HTTP/1.1 transfers. Also: a warm listing, and a lookup that
// translates one cached template.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_apps/templates/catalog.h"
#include "kyv_core/clock.h"
#include "support/main.h"
#include "support/port.h"
#include "support/run.h"
#include "support/test_tls.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace net = kyv_core::net;
using namespace kyv_apps::templates;

constexpr int kTemplates = 300;

void put(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

struct Site {
  fs::path dir;
  int port = kyv_bench::free_port();
  pid_t pid = -1;
  std::string cert;
  std::vector<std::string> urls;

  Site() {
    char tmpl[] = "/tmp/kyv-catalog-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto [c, k] = kyv_test::make_self_signed({"raw.githubusercontent.com", "api.github.com"}, {});
    cert = c;
    put(dir / "cert.pem", c);
    put(dir / "key.pem", k);
    std::string listing = "[";
    for (int i = 0; i < kTemplates; ++i) {
      std::string name = fmt::format("t{:03}.yaml", i);
      listing += fmt::format("{}{{\"type\":\"file\",\"name\":\"{}\"}}", i ? "," : "", name);
      std::string body = fmt::format("# slogan: template {0}\n# tags: bench, t{0}\n# port: 8080\nservices:\n", i);
      body += "  app:\n    image: nginx\n    environment:\n      - SERVICE_FQDN_APP_8080\n";
      for (int k = 0; k < 20; ++k) body += fmt::format("      - KEY_{0}=value-{0}\n", k);
      put(dir / "www/o/r/main/templates/compose" / name, body);
      urls.push_back(fmt::format("https://raw.githubusercontent.com/o/r/main/templates/compose/{}", name));
    }
    put(dir / "www/repos/o/r/contents/templates/compose", listing + "]");
    urls.push_back("https://api.github.com/repos/o/r/contents/templates/compose?ref=main");
    put(dir / "Caddyfile",
        fmt::format("{{\n\tadmin off\n\tauto_https off\n\thttp_port {}\n}}\nhttps://:{} {{\n\ttls {} {}\n"
                    "\troot * {}\n\tfile_server\n}}\n",
                    kyv_bench::free_port(), port, (dir / "cert.pem").string(), (dir / "key.pem").string(),
                    (dir / "www").string()));
    std::vector<std::string> argv = {"/usr/bin/caddy", "run", "--config", (dir / "Caddyfile").string(), "--adapter",
                                     "caddyfile"};
    std::string home = "HOME=" + dir.string();
    std::vector<char*> args, env{home.data(), nullptr};
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Site() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }

  catalog::Fetch fetch() const {
    catalog::FetchOptions o;
    o.tls = net::tls_with_roots(*net::RootStore::from_pem(cert));
    o.dialer.resolver = [](const std::string&, std::uint16_t) -> std::expected<std::vector<net::IpAddr>, std::string> {
      return std::vector<net::IpAddr>{*net::parse_ip("127.0.0.1")};
    };
    auto system = net::system_connector();
    auto to_port = static_cast<std::uint16_t>(port);
    o.dialer.connector = [system, to_port](const net::SocketAddr& addr, std::chrono::nanoseconds timeout) {
      net::SocketAddr to = addr;
      to.port = to_port;
      return system(to, timeout);
    };
    return [o](const std::string& url) { return catalog::http_fetch(url, o); };
  }
};

Site& site() {
  static Site s;
  return s;
}

std::shared_ptr<catalog::Catalogs> fresh(const fs::path& state, kyv_core::clock::Clock& clock) {
  auto cats = catalog::Catalogs::with_fetch(state, site().fetch(), clock);
  cats->add({"c", catalog::Format::Coolify, "https://raw.githubusercontent.com/o/r/main"});
  return cats;
}

void BM_CatalogListCold(benchmark::State& state) {
  if (site().pid <= 0) {
    state.SkipWithError("caddy is not installed (scripts/install-deps installs it)");
    return;
  }
  auto state_dir = site().dir / "state";
  for (auto _ : state) {
    state.PauseTiming();
    auto cats = fresh(state_dir, kyv_core::clock::system());
    state.ResumeTiming();
    auto l = cats->list();
    if (l.summaries.size() < kTemplates) state.SkipWithError("the catalog did not list");
  }
}
BENCHMARK(BM_CatalogListCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CurlParallel(benchmark::State& state) {
  if (site().pid <= 0 || ::access("/usr/bin/curl", X_OK) != 0) {
    state.SkipWithError("caddy or curl is not installed");
    return;
  }
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--no-progress-meter", "--http1.1", "--parallel", "--parallel-max", "12",
                                   "--cacert", (site().dir / "cert.pem").string(), "--connect-to",
                                   fmt::format("::127.0.0.1:{}", site().port)};
  for (const auto& u : site().urls) {
    argv.push_back("-o");
    argv.push_back("/dev/null");
    argv.push_back(u);
  }
  for (auto _ : state) {
    auto status = kyv_bench::run_quietly(argv);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_CurlParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CatalogListWarm(benchmark::State& state) {
  if (site().pid <= 0) {
    state.SkipWithError("caddy is not installed");
    return;
  }
  auto cats = fresh(site().dir / "state-warm", kyv_core::clock::system());
  (void)cats->list();
  for (auto _ : state) benchmark::DoNotOptimize(cats->list());
}
BENCHMARK(BM_CatalogListWarm)->Unit(benchmark::kMicrosecond);

void BM_CatalogGetTranslated(benchmark::State& state) {
  if (site().pid <= 0) {
    state.SkipWithError("caddy is not installed");
    return;
  }
  auto cats = fresh(site().dir / "state-get", kyv_core::clock::system());
  (void)cats->get("c/t042");
  for (auto _ : state) {
    auto r = cats->get("c/t042");
    if (!r.tmpl) state.SkipWithError("the template did not translate");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CatalogGetTranslated)->Unit(benchmark::kMicrosecond);

}  // namespace

KYV_BENCH_MAIN()

// Fetching a git source over HTTPS from the forge stand-in beside plain git
// doing the same with the same binary: the first fetch into an empty
// checkout against a shallow clone, an unchanged re-fetch against a fresh
// shallow clone, and a one-file change against `git fetch --depth=1` and a
// forced checkout. Counters: the bytes git-http-backend sent and the peak
// RSS of the fetching process. KYV_BENCH_GIT_FILES sets the repository's size
// (default 20000 files of about 7.5 KiB: some 150 MiB).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "kyv_apps/app/git.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/net.h"
#include "kyv_core/process.h"
#include "support/port.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;
namespace git = kyv_apps::app::git;

void sh(const std::string& cmd) {
  if (!kyv_bench::capture(cmd).second) throw std::runtime_error("failed: " + cmd);
}

const char* kGit = "git -c user.name=b -c user.email=b@example.test -c init.defaultBranch=main";

struct Forge {
  fs::path dir;
  pid_t pid = -1;
  std::uint16_t http = 0, https = 0;
  std::string url;

  Forge() {
    dir = fs::temp_directory_path() / ("kyv-gitbench-" + git::random_hex(6));
    fs::create_directories(dir / "work");
    const char* n = std::getenv("KYV_BENCH_GIT_FILES");
    const int files = n ? std::atoi(n) : 20000;
    std::mt19937_64 rng(42);
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
    for (int i = 0; i < files; ++i) {
      fs::path p = dir / "work" / fmt::format("d{}", i / 200) / fmt::format("f{}.txt", i);
      fs::create_directories(p.parent_path());
      std::string text(7680, ' ');
      for (auto& c : text) c = alphabet[rng() % alphabet.size()];
      std::ofstream(p, std::ios::binary) << text;
    }
    const std::string w = (dir / "work").string();
    sh(fmt::format("{} -C {} init -q && {} -C {} add -A && {} -C {} commit -qm c0", kGit, w, kGit, w, kGit, w));
    for (int c = 1; c < 50; ++c) {
      std::ofstream(dir / "work" / "d0" / "f0.txt", std::ios::app) << c;
      sh(fmt::format("{} -C {} commit -qam c{}", kGit, w, c));
    }
    fs::create_directories(dir / "repos" / "acme");
    sh(fmt::format("git clone -q --bare {} {}", w, (dir / "repos" / "acme" / "big.git").string()));
    sh(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
                   "-addext subjectAltName=IP:127.0.0.1 -days 1 -keyout {0}/key.pem -out {0}/ca.pem 2>/dev/null",
                   dir.string()));
    http = kyv_bench::free_port();
    https = kyv_bench::free_port();
    auto child = kyv_core::process::spawn_piped(
        {"python3", std::string(KYV_SOURCE_DIR) + "/tests/support/forge_standin.py", "--http-port",
         std::to_string(http), "--https-port", std::to_string(https), "--cert", (dir / "ca.pem").string(), "--key",
         (dir / "key.pem").string(), "--repos", (dir / "repos").string()});
    if (!child) throw std::runtime_error("cannot start the forge stand-in");
    pid = child->pid;
    std::string line;
    char c = 0;
    while (::read(child->out.get(), &c, 1) == 1 && c != '\n') line += c;
    url = fmt::format("https://127.0.0.1:{}/acme/big.git", https);
  }
  ~Forge() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The bytes git-http-backend sent since the last call.
  std::uint64_t sent() {
    kyv_core::net::HttpOptions o;
    o.allow_private = true;
    kyv_core::net::HttpClient client(o);
    kyv_core::net::HttpRequest req{"GET", fmt::format("http://127.0.0.1:{}/_requests", http), {}, "", nullptr, 0,
                                   256 << 20};
    auto r = client.send(req);
    std::uint64_t total = 0;
    if (!r) return 0;
    auto all = kyv_core::json_parse::parse(r->body);
    for (std::size_t i = seen_; i < all.size(); ++i) total += all[i].value("sent", std::uint64_t{0});
    seen_ = all.size();
    return total;
  }
  std::string git_env() const { return fmt::format("GIT_SSL_CAINFO={} ", (dir / "ca.pem").string()); }
  void change_one_file() {
    const std::string w = (dir / "work").string();
    std::ofstream(dir / "work" / "d1" / "f200.txt", std::ios::app) << "changed";
    sh(fmt::format("{} -C {} commit -qam change && {} -C {} push -q {} main", kGit, w, kGit, w,
                   (dir / "repos" / "acme" / "big.git").string()));
  }
  std::size_t seen_ = 0;
};

Forge& forge() {
  static Forge f;
  return f;
}

git::FetchOptions options() {
  git::FetchOptions o;
  o.allow_private = true;
  o.ca_file = forge().dir / "ca.pem";
  return o;
}

void report(benchmark::State& state, std::chrono::steady_clock::duration took) {
  state.SetIterationTime(std::chrono::duration<double>(took).count());
  state.counters["upload_pack_bytes"] = static_cast<double>(forge().sent());
  // The fetching process's own peak: git's output is bounded, never held whole.
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["self_peak_rss_kib"] = static_cast<double>(ru.ru_maxrss);
}

template <class F>
void timed(benchmark::State& state, F&& body) {
  forge();  // the repository is made before any timing starts
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    body();
    report(state, std::chrono::steady_clock::now() - t0);
  }
}

void BM_FirstFetch(benchmark::State& state) {
  timed(state, [] {
    fs::remove_all(forge().dir / "kyv");
    git::fetch({.url = forge().url}, {}, forge().dir / "kyv", {}, options());
  });
}

void BM_ShallowClone(benchmark::State& state) {
  timed(state, [] {
    fs::remove_all(forge().dir / "clone");
    sh(forge().git_env() + fmt::format("git clone -q --depth=1 --no-tags --single-branch {} {}", forge().url,
                                       (forge().dir / "clone").string()));
  });
}

void BM_FreshShallowClone(benchmark::State& state) { BM_ShallowClone(state); }

void BM_UnchangedRefetch(benchmark::State& state) {
  if (!fs::exists(forge().dir / "kyv" / "repo")) git::fetch({.url = forge().url}, {}, forge().dir / "kyv", {}, options());
  forge().sent();
  timed(state, [] { git::fetch({.url = forge().url}, {}, forge().dir / "kyv", {}, options()); });
}

void BM_OneFileChangeFetch(benchmark::State& state) {
  if (!fs::exists(forge().dir / "kyv" / "repo")) git::fetch({.url = forge().url}, {}, forge().dir / "kyv", {}, options());
  for (auto _ : state) {
    forge().change_one_file();
    forge().sent();
    auto t0 = std::chrono::steady_clock::now();
    git::fetch({.url = forge().url}, {}, forge().dir / "kyv", {}, options());
    report(state, std::chrono::steady_clock::now() - t0);
  }
}

void BM_OneFileChangeGitFetch(benchmark::State& state) {
  const std::string clone = (forge().dir / "clone").string();
  if (!fs::exists(forge().dir / "clone")) {
    sh(forge().git_env() +
       fmt::format("git clone -q --depth=1 --no-tags --single-branch {} {}", forge().url, clone));
  }
  for (auto _ : state) {
    forge().change_one_file();
    forge().sent();
    auto t0 = std::chrono::steady_clock::now();
    sh(forge().git_env() + fmt::format("git -C {0} fetch -q --depth=1 origin main && git -C {0} checkout -q --force "
                                       "FETCH_HEAD",
                                       clone));
    report(state, std::chrono::steady_clock::now() - t0);
  }
}

BENCHMARK(BM_FirstFetch)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShallowClone)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnchangedRefetch)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshShallowClone)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneFileChangeFetch)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneFileChangeGitFetch)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Fetching a git source over HTTPS from the forge stand-in beside plain git
// doing the same steps with the same binary: the first fetch into an empty
// checkout against a shallow clone, an unchanged re-fetch against git
// re-fetching its own clone, and a one-file change against the same fetch,
// forced checkout and clean in that clone; each peer also reads the commit
// id and subject, as the fetch does. Each pair runs in interleaved rounds
// (KYV_BENCH_GIT_ROUNDS, default 5) and reports the spread of its per-round
// speed ratio (the peer's time over kyv's), with the bytes git-http-backend
// sent to each side.
// KYV_BENCH_GIT_FILES sets the repository's size (default 20000 files of
// about 7.5 KiB: some 150 MiB).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kyv_apps/app/git.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/net.h"
#include "kyv_core/process.h"
#include "support/pairs.h"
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

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

fs::path kyv_checkout() { return forge().dir / "kyv"; }
std::string clone_dir() { return (forge().dir / "clone").string(); }

void kyv_fetch() { git::fetch({.url = forge().url}, {}, kyv_checkout(), {}, options()); }

// A fetch also tells its caller the commit id and subject: each peer reads
// them as plain git would, in one run.
std::string read_head() { return fmt::format("git -C {} log -1 --format=%H%n%s HEAD", clone_dir()); }

// A clone into an empty directory needs no clean: nothing in it is untracked.
void git_clone() {
  sh(forge().git_env() + fmt::format("git clone -q --depth=1 --no-tags --single-branch {} {} && {}", forge().url,
                                     clone_dir(), read_head()));
}

// The steps kyv's fetch runs in its checkout, by hand in git's own clone:
// the shallow fetch of the branch, the forced checkout, the clean and the
// read of the commit.
void git_refetch() {
  sh(forge().git_env() +
     fmt::format("git -C {0} fetch --quiet --depth=1 --no-tags --no-recurse-submodules --no-write-fetch-head -- {1} "
                 "+main:refs/kyv/source && git -C {0} checkout --quiet --force --detach refs/kyv/source && "
                 "git -C {0} clean -ffdxq && {2}",
                 clone_dir(), forge().url, read_head()));
}

// A side's time, and the bytes the forge sent it.
kyv_bench::Side side(const std::function<void()>& prepare, const std::function<void()>& run,
                     std::vector<double>& sent) {
  return [&prepare, &run, &sent](int) -> std::optional<double> {
    try {
      if (prepare) prepare();
      forge().sent();
      auto t0 = std::chrono::steady_clock::now();
      run();
      const double s = since(t0);
      sent.push_back(static_cast<double>(forge().sent()));
      return s;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return std::nullopt;
    }
  };
}

struct Pair {
  std::string what, kyv_name, peer_name;
  std::function<void()> kyv_prepare, kyv_run, peer_prepare, peer_run;
  std::function<bool(int)> before;  // untimed, ahead of each round
};

}  // namespace

int main() {
  const char* r = std::getenv("KYV_BENCH_GIT_ROUNDS");
  const int rounds = std::max(1, r ? std::atoi(r) : 5);
  try {
    forge();  // the repository is made before any timing starts
  } catch (const std::exception& e) {
    std::fprintf(stderr, "set-up: %s\n", e.what());
    return 1;
  }
  auto fresh = [](const fs::path& p) { return [p] { fs::remove_all(p); }; };
  const std::string refetch = "git fetch, checkout, clean, log in its clone";
  const std::vector<Pair> pairs = {
      {"first fetch into an empty checkout", "kyv fetch", "git clone --depth=1, log", fresh(kyv_checkout()), kyv_fetch,
       fresh(clone_dir()), git_clone, {}},
      // Both checkouts are left by the pair above.
      {"unchanged re-fetch", "kyv fetch", refetch, {}, kyv_fetch, {}, git_refetch, {}},
      {"one-file change", "kyv fetch", refetch, {}, kyv_fetch, {}, git_refetch,
       [](int) {
         try {
           forge().change_one_file();
           return true;
         } catch (const std::exception& e) {
           std::fprintf(stderr, "%s\n", e.what());
           return false;
         }
       }},
  };
  for (const auto& p : pairs) {
    kyv_bench::Rounds figures;
    std::vector<double> kyv_sent, peer_sent;
    if (!kyv_bench::interleave(rounds, figures, side(p.kyv_prepare, p.kyv_run, kyv_sent),
                               side(p.peer_prepare, p.peer_run, peer_sent), p.before)) {
      std::fprintf(stderr, "%s: a side failed\n", p.what.c_str());
      return 1;
    }
    kyv_bench::print_rounds(p.what, p.kyv_name, p.peer_name, figures, 1000, "ms", true, "target at least 1.0x");
    std::printf("  upload-pack bytes sent, median: kyv %.0f, git %.0f\n", kyv_bench::spread(kyv_sent).median,
                kyv_bench::spread(peer_sent).median);
  }
  // kyv's fetch reads git's output in this process: bounded, never held whole.
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("this process's peak RSS: %ld KiB\n", ru.ru_maxrss);
  return 0;
}

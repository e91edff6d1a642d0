// What the command-line benches share: kyv serve on the simulator in a state
// root of its own, a command line timed from process start to exit with its
// peak resident set, the peer pipeline (curl of the same MCP tools/call on
// the daemon's socket, jq -r making the same rows, column -t where kyv pads
// a table), and the report that sets the two side by side.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/run.h"
#include "support/serve.h"
#include "support/sim.h"

namespace kyv_bench {

// The command-line side of kyv_bench::Daemon (support/serve.h).
struct CliDaemon : Daemon {
  using Daemon::Daemon;

  // The environment kyv runs in: the local socket only.
  std::vector<std::string> kyv_env() const {
    return {"KYV_SERVE_SOCKET=" + serve.socket().string(), "HOME=" + serve.state.string(), "PATH=/usr/bin:/bin"};
  }
  // kyv with these words.
  std::vector<std::string> kyv(std::vector<std::string> words) const {
    words.insert(words.begin(), KYV_BINARY);
    return words;
  }
  // The MCP tools/call kyv makes for `tool`.
  static std::string mcp_request(const std::string& tool, const nlohmann::json& args) {
    return nlohmann::json{{"id", 1},
                          {"jsonrpc", "2.0"},
                          {"method", "tools/call"},
                          {"params", {{"arguments", args}, {"name", tool}}}}
        .dump();
  }
  // That call's answer body as it comes over the socket.
  std::string mcp_answer(const std::string& tool, const nlohmann::json& args) const {
    std::string body = mcp_request(tool, args);
    std::string http = round_trip(
        dial_unix(serve.socket()),
        fmt::format("POST /mcp HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nAccept: "
                    "application/json, text/event-stream\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                    body.size(), body));
    auto at = http.find("\r\n\r\n");
    return at == std::string::npos ? "" : http.substr(at + 4);
  }
  // The peer: that call posted by curl and turned into rows by jq -r
  // (tab-separated and through column -t when `column`).
  std::vector<std::string> peer(const std::string& tool, const nlohmann::json& args, const std::string& jq,
                                bool column) const {
    std::string line = fmt::format(
        "curl -sf --unix-socket {} -H 'Content-Type: application/json' "
        "-H 'Accept: application/json, text/event-stream' --data-binary {} http://localhost/mcp | jq -r {}",
        shell_quote(serve.socket().string()), shell_quote(mcp_request(tool, args)),
        shell_quote(".result.structuredContent | " + jq));
    if (column) line += " | column -t -s \"$(printf '\\t')\"";
    return {"/bin/sh", "-c", line};
  }
};

// n calls of fn(0..n-1) over `threads` threads; each call on one thread.
inline void in_parallel(int n, int threads, const std::function<void(int)>& fn) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i; (i = next++) < n;) fn(i);
    });
  }
  for (auto& t : pool) t.join();
}

struct Timed {
  double ms = 0;
  double rss_mib = 0;  // the largest process of the run (a pipeline's too)
  bool ok = false;
  std::string out;
};

// argv with exactly `env`, standard output into `out_file` (read back
// afterwards), standard error thrown away: the wall time from the spawn to
// the reaped exit, and the peak RSS wait4 reports for it and the children
// it waited for.
inline Timed run_timed(std::vector<std::string> argv, std::vector<std::string> env,
                       const std::filesystem::path& out_file) {
  std::ofstream(out_file, std::ios::trunc).close();
  Timed t;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = spawn_with(std::move(argv), std::move(env), out_file.string(), "/dev/null");
  if (pid < 0) return t;
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  t.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  t.rss_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::ifstream in(out_file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  t.out = s.str();
  return t;
}

struct Case {
  std::string name;
  std::vector<std::string> kyv;
  std::vector<std::string> peer;
};

struct Figures {
  std::string name;
  double kyv_ms = 0, peer_ms = 0;      // medians
  double kyv_rss = 0, peer_rss = 0;    // peaks over the rounds, MiB
  std::size_t kyv_rows = 0, peer_rows = 0;
  std::size_t kyv_bytes = 0;
  double ratio() const { return peer_ms > 0 ? kyv_ms / peer_ms : 0; }
};

inline std::size_t lines_of(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Each case `rounds` times after one warm-up, kyv and the peer taking turns
// so that a change in the machine's load falls on both; a failed run ends
// the case with a line on standard error.
inline std::vector<Figures> compare(const std::vector<Case>& cases, const std::vector<std::string>& env,
                                    const std::filesystem::path& scratch, int rounds = 15) {
  std::vector<Figures> out;
  for (const auto& c : cases) {
    Figures f;
    f.name = c.name;
    std::vector<double> k, p;
    bool failed = false;
    for (int r = 0; r <= rounds && !failed; ++r) {
      Timed a = run_timed(c.kyv, env, scratch / "kyv.out");
      Timed b = run_timed(c.peer, env, scratch / "peer.out");
      if (!a.ok || !b.ok) {
        std::fprintf(stderr, "%s: %s failed\n", c.name.c_str(), a.ok ? "the peer" : "kyv");
        failed = true;
        break;
      }
      if (r == 0) {
        f.kyv_rows = lines_of(a.out);
        f.peer_rows = lines_of(b.out);
        f.kyv_bytes = a.out.size();
        continue;
      }
      k.push_back(a.ms);
      p.push_back(b.ms);
      f.kyv_rss = std::max(f.kyv_rss, a.rss_mib);
      f.peer_rss = std::max(f.peer_rss, b.rss_mib);
    }
    if (failed) continue;
    f.kyv_ms = median(k);
    f.peer_ms = median(p);
    out.push_back(f);
  }
  return out;
}

inline void report(const std::vector<Figures>& figures, double target) {
  std::printf("%-34s %9s %9s %6s %9s %9s %11s\n", "case", "kyv ms", "peer ms", "ratio", "kyv MiB", "peer MiB",
              "rows k/p");
  for (const auto& f : figures) {
    std::printf("%-34s %9.2f %9.2f %6.2f %9.1f %9.1f %5zu/%-5zu %s\n", f.name.c_str(), f.kyv_ms, f.peer_ms, f.ratio(),
                f.kyv_rss, f.peer_rss, f.kyv_rows, f.peer_rows, f.ratio() <= target ? "" : "(over target)");
  }
  std::ifstream load("/proc/loadavg");
  std::string line;
  std::getline(load, line);
  std::printf("target ratio <= %.1f; medians; /proc/loadavg %s\n", target, line.c_str());
}

}  // namespace kyv_bench

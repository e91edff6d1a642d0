// Running a program once for a benchmark: its standard output thrown away,
// waited for to the end.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kyv_bench {

// argv[0] is the program's path. Its wait status, or nothing when it could
// not be started.
inline std::optional<int> run_quietly(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Starts argv with exactly `env` as its environment, its standard output and
// error appended to those files (empty: left as they are). Its pid, or -1.
inline pid_t spawn_with(std::vector<std::string> argv, std::vector<std::string> env, const std::string& out = {},
                        const std::string& err = {}) {
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (!out.empty()) ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!err.empty()) ::posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// `s` as one word for sh, inside single quotes.
// `cat` reading `in` and writing `out`; -1 when it cannot start.
inline pid_t spawn_cat(int in, int out) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out, 1);
  char cat[] = "cat";
  char* argv[] = {cat, nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out.append("'\\''");
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// A shell command's standard output, and whether it exited 0.
inline std::pair<std::string, bool> capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {out, false};
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return {out, ::pclose(p) == 0};
}

// A shell command's standard output alone.
// Runs `cmd` once per iteration of a benchmark whose set-up went well
// (`ready`, else the set-up's `failure` ends it); a failed run ends it with
// its command. `bytes` per iteration, when not zero, makes its throughput.
template <class State>
void each_iteration(State& state, bool ready, const std::string& failure, const std::string& cmd,
                    std::int64_t bytes = 0) {
  if (!ready) {
    state.SkipWithError(failure.c_str());
    return;
  }
  for (auto _ : state) {
    if (!capture(cmd).second) {
      state.SkipWithError(("failed: " + cmd).c_str());
      break;
    }
  }
  if (bytes > 0) state.SetBytesProcessed(state.iterations() * bytes);
}

inline std::string output_of(const std::string& cmd) { return capture(cmd).first; }

// A process's resident set, in MiB (0 when it is gone).
inline double rss_mib(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The highest resident size of a process, sampled every 10 ms until stop().
class RssPeak {
 public:
  explicit RssPeak(pid_t pid) : pid_(pid), peak_(rss_mib(pid)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const double now = rss_mib(pid_);
        if (now > peak_) peak_ = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~RssPeak() { stop(); }
  RssPeak(const RssPeak&) = delete;
  RssPeak& operator=(const RssPeak&) = delete;
  double stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return peak_;
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_;
  std::thread thread_;
};

// The number a load tool printed in the first group of `pattern` (0 when
// absent).
inline double number_after(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return 0;
  return std::stod(m[1]);
}

// A duration a load tool printed after `pattern` ("812.3us", "4.1ms", "1.2s"),
// in milliseconds.
inline double ms_of(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern + R"(\s+([0-9.]+)(us|ms|s))"))) return 0;
  double v = std::stod(m[1]);
  if (m[2] == "us") return v / 1000;
  if (m[2] == "s") return v * 1000;
  return v;
}

}  // namespace kyv_bench

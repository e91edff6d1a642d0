// `kyv serve` as a process against the simulator, in a fresh state root,
// with its socket and one loopback listener; curl and sqlite3 as clients.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/serve_client.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/sim.h"

extern char** environ;

namespace daemon_test {

namespace fs = std::filesystem;

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

struct Curl {
  int status = 0;
  std::string body;
};

class Serve {
 public:
  // A state root of its own; the simulator is the test's.
  explicit Serve(const kyv_test::Sim& sim) : sim_(sim) { port_ = kyv_test::free_port(); }
  ~Serve() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }

  // Whether the first start passes --reinitialise when neither store is
  // there yet (the start-up refusal's own tests turn it off).
  bool reinitialise_fresh = true;

  const fs::path& state() const { return state_.path(); }
  fs::path socket() const { return state_.path() / "serve.sock"; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The names of the running process's threads.
  std::vector<std::string> threads() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/task", pid_), ec)) {
      std::ifstream in(e.path() / "comm");
      std::string n;
      std::getline(in, n);
      out.push_back(n);
    }
    return out;
  }
  std::string err() const {
    std::ifstream in(state_.path() / "serve.err");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Starts it; true once the socket answers, false when it exited first
  // (its status is then in `status`).
  bool start(std::vector<std::string> extra = {}, bool listen = true, std::vector<std::string> env = {}) {
    std::vector<std::string> args = wrapper;
    for (const auto& a : {kyv_test::kyv_binary().string(), std::string("serve"), std::string("--state-dir"),
                          state().string(), std::string("--serve-socket"), socket().string()}) {
      args.push_back(a);
    }
    if (listen) {
      args.push_back("--listen");
      args.push_back(fmt::format("127.0.0.1:{}", port_));
    }
    // A test that wrote state before the first start stands for an older
    // installation: it starts over that state as a new one would.
    if (reinitialise_fresh && !started_once_ && !fs::exists(state() / "kyv.db") && !fs::exists(state() / "audit.db")) {
      args.push_back("--reinitialise");
    }
    started_once_ = true;
    for (auto& e : extra) args.push_back(std::move(e));
    std::vector<std::string> envs = {"INCUS_SOCKET=" + sim_.socket().string(),
                                     "KYV_DNS_DIR=" + (state_.path() / "dns").string(),
                                     "KYV_SECRETS_CONFIG=" + (state_.path() / "secrets.toml").string(),
                                     "HOME=" + state_.path().string(), "PATH=" + std::string(::getenv("PATH"))};
    if (const char* a = ::getenv("ASAN_OPTIONS")) envs.push_back(std::string("ASAN_OPTIONS=") + a);
    if (const char* u = ::getenv("UBSAN_OPTIONS")) envs.push_back(std::string("UBSAN_OPTIONS=") + u);
    for (auto& e : env) envs.push_back(std::move(e));
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string errfile = (state_.path() / "serve.err").string();
    posix_spawn_file_actions_addopen(&fa, 2, errfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      if (reaped()) return false;
      if (kyv_core::serve_client::listening(socket()) && (!listen || tcp_up())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits (bounded) for an exit the daemon makes by itself and sets
  // `status`; false when it was still running at the limit.
  bool wait_exit(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (reaped()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Sends the signal and waits for the exit; the exit status, or -1 for a
  // death by signal.
  int stop(int sig = SIGTERM) {
    ::kill(pid_, sig);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  Curl curl_tcp(const std::string& method, const std::string& path, const std::vector<std::string>& headers = {},
                const std::string& body = "") const {
    return curl(fmt::format("http://127.0.0.1:{}{}", port_, path), method, headers, body, "");
  }
  Curl curl_unix(const std::string& method, const std::string& path, const std::string& body = "") const {
    return curl("http://localhost" + path, method, {}, body, socket().string());
  }

  // One query on the audit database through the sqlite3 program.
  std::string sql(const std::string& query) const {
    auto r = kyv_test::run_command(
        fmt::format("sqlite3 {} {} 2>&1", shell_quote((state() / "audit.db").string()), shell_quote(query)));
    return r.out;
  }

  int status = -1;
  // A command the daemon runs under (nsenter, setpriv), argv[0] a path.
  std::vector<std::string> wrapper;

 private:
  // True once the daemon has exited; `status` then holds how.
  bool reaped() {
    int st;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    pid_ = -1;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return true;
  }
  bool tcp_up() const {
    auto r = kyv_test::run_command(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/healthz", port_));
    return r.out == "200";
  }
  static Curl curl(const std::string& url, const std::string& method, const std::vector<std::string>& headers,
                   const std::string& body, const std::string& unix_socket) {
    std::string cmd = "curl -s -X " + method + " -w '\\n%{http_code}'";
    if (!unix_socket.empty()) cmd += " --unix-socket " + shell_quote(unix_socket);
    for (const auto& h : headers) cmd += " -H " + shell_quote(h);
    if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary " + shell_quote(body);
    cmd += " " + shell_quote(url);
    auto r = kyv_test::run_command(cmd);
    Curl c;
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return c;
    c.body = r.out.substr(0, nl);
    c.status = std::atoi(r.out.c_str() + nl + 1);
    return c;
  }

  const kyv_test::Sim& sim_;
  kyv_test::TempDir state_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool started_once_ = false;
};

// The reference MCP client's package with its scripts, installed once from
// its lock file.
inline const fs::path& sdk_dir() {
  static kyv_test::TempDir dir;
  static bool installed = [] {
    for (const auto& e : fs::directory_iterator(kyv_test::source_dir() / "tests/kyv_daemon/mcp_sdk")) {
      if (e.is_regular_file()) fs::copy_file(e.path(), dir.path() / e.path().filename());
    }
    auto r = kyv_test::run_command(
        fmt::format("cd {} && npm ci --no-audit --no-fund --loglevel=error 2>&1", dir.path().string()));
    EXPECT_EQ(r.status, 0) << r.out;
    return r.status == 0;
  }();
  EXPECT_TRUE(installed);
  return dir.path();
}

}  // namespace daemon_test

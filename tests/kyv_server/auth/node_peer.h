// A node program from tests/signin_peers run as a peer of a test: started
// with its arguments, ready once it prints "ready", stopped (by its own
// pid) when the object goes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kyv_core/process.h"
#include "support/paths.h"

namespace kyv_server::auth::test {

inline std::filesystem::path signin_peers_dir() { return kyv_test::source_dir() / "tests" / "signin_peers"; }
inline bool signin_peers_installed() {
  return std::filesystem::exists(signin_peers_dir() / "node_modules" / "oauth2-mock-server");
}

class NodePeer {
 public:
  NodePeer(const std::string& script, std::vector<std::string> args) {
    std::vector<std::string> argv = {"node", (signin_peers_dir() / script).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = kyv_core::process::spawn_piped(argv);
    if (!p) return;
    pid_ = p->pid;
    out_ = std::move(p->out);
    err_ = std::move(p->err);
    // Readiness is the peer's own line; the bound is only for a peer that
    // never comes up.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string seen;
    while (seen.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd pfd{out_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 1000) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    ready_ = seen.find("ready\n") != std::string::npos;
  }
  ~NodePeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  kyv_core::fd::UniqueFd out_;
  kyv_core::fd::UniqueFd err_;
  bool ready_ = false;
};

}  // namespace kyv_server::auth::test

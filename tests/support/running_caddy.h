// A real caddy running one JSON document from a directory of the test's,
// stopped when dropped.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/process.h"
#include "support/paths.h"

namespace kyv_test {

class RunningCaddy {
 public:
  RunningCaddy(const TempDir& tmp, const nlohmann::json& doc) {
    auto file = tmp.path() / "caddy.json";
    std::ofstream(file) << doc.dump();
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + tmp.path().string()};
    auto child = kyv_core::process::spawn_piped({"caddy", "run", "--config", file.string()}, &env);
    if (!child) return;
    // The pipes stay open while it runs: its log goes to standard error.
    pid_ = child->pid;
    child_ = std::move(*child);
  }
  ~RunningCaddy() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  RunningCaddy(const RunningCaddy&) = delete;
  RunningCaddy& operator=(const RunningCaddy&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  kyv_core::process::Piped child_;
};

}  // namespace kyv_test

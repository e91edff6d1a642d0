// The scripted S3 stand-in (tests/support/s3_standin.py) as a test fixture:
// started on a free loopback port in one misbehaviour mode, its request log
// read back as JSON lines, stopped by pid.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/s3.h"
#include "kyv_core/net.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/poll.h"

// Runs a Python script as a child process that plays an S3 endpoint for one test, and reads back
// what it was sent. The constructor picks a port, spawns the script with the port, mode and log
// path, then waits for a connection to succeed; a test checks ready() before it uses bucket().
// requests() rereads the whole log on each call, and the query helpers search the name and value
// pairs of one logged request.
extern char** environ;

namespace kyv_apps::s3::testing {

class StandIn {
 public:
  explicit StandIn(const std::string& mode) {
    port_ = kyv_test::free_port();
    log_ = (dir_.path() / "requests.jsonl").string();
    const std::string py = kyv_test::python().string();
    const std::string script = (kyv_test::source_dir() / "tests" / "support" / "s3_standin.py").string();
    const std::string port = std::to_string(port_);
    // argv only borrows these strings, so they must live until the spawn returns; the null entry
    // ends the array.
    std::vector<char*> argv = {const_cast<char*>(py.c_str()), const_cast<char*>(script.c_str()),
                               const_cast<char*>(port.c_str()), const_cast<char*>(mode.c_str()),
                               const_cast<char*>(log_.c_str()), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, py.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // After a failed spawn pid_ is -1, so the wait is skipped and ready_ stays false.
    ready_ = pid_ > 0 && kyv_test::eventually([&] {
               auto c = kyv_core::net::connect("127.0.0.1", static_cast<std::uint16_t>(port_), true);
               return c.has_value();
             });
  }
  ~StandIn() {
    // kill with pid -1 would signal every process the user may signal. Members are destroyed after
    // this body, so the child is reaped before dir_ goes.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  // A copy would hold the same pid, and both destructors would signal it.
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  bool ready() const { return ready_; }
  Bucket bucket() const {
    Bucket b;
    b.endpoint = fmt::format("http://127.0.0.1:{}", port_);
    b.region = "us-east-1";
    b.bucket = "standin";
    b.access_key = "AKIDSTANDIN";
    b.secret_key = "standin-secret";
    b.path_style = true;
    b.allow_private = true;
    return b;
  }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream f(log_);
    std::string line;
    while (std::getline(f, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  kyv_test::TempDir dir_;
  int port_ = 0;
  std::string log_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The value of a query pair of a logged request, or "" when absent.
inline std::string query_value(const nlohmann::json& request, const std::string& name) {
  for (const auto& pair : request["query"]) {
    if (pair[0] == name) return pair[1];
  }
  return "";
}
inline bool has_query(const nlohmann::json& request, const std::string& name) {
  for (const auto& pair : request["query"]) {
    if (pair[0] == name) return true;
  }
  return false;
}

}  // namespace kyv_apps::s3::testing

// The edge: the supervised caddy process that carries ingress traffic. It
// is started with the last document it accepted, takes newer ones through
// its admin socket, is restarted with a growing back-off, and is stopped
// (its supervisor thread joined) by shutdown.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/clock.h"
#include "kyv_core/error.h"
#include "kyv_core/ingress/caddy/log.h"
#include "kyv_core/threads.h"

namespace kyv_core::ingress::caddy {

struct EdgeStatus {
  std::string version;
  std::string binary;
  bool running = false;
  std::optional<std::uint32_t> pid;
  std::uint32_t restarts = 0;
  std::optional<std::string> last_error;
  std::uint64_t loaded_at = 0;

  nlohmann::json to_json() const;
};

// What tests change; the defaults are the daemon's.
struct EdgeOptions {
  clock::Clock* clock = &clock::system();
  std::chrono::milliseconds ready_limit{20'000};
  std::chrono::milliseconds stop_grace{15'000};
  log::Print print = log::print_stderr;
  // The version the executable reported (the daemon asks it before the
  // start); the pinned release's when not given.
  std::optional<std::string> version;
};

class Edge {
 public:
  // Creates the edge's directories and starts the supervisor thread
  // "kyv-caddy", which starts caddy at once with `first`. Io on failure.
  static std::shared_ptr<Edge> start(const std::filesystem::path& binary, const std::filesystem::path& ingress_dir,
                                     const std::filesystem::path& admin_socket, const nlohmann::json& first,
                                     log::OnLog on_log, EdgeOptions options = {});
  ~Edge();
  Edge(const Edge&) = delete;
  Edge& operator=(const Edge&) = delete;

  // Makes `config` the document the edge is meant to run and posts it when
  // caddy is up; while it is not, the supervisor posts it once caddy
  // answers. A refusal is the OperationFailed "load ingress config". The
  // configuration file is written only with documents caddy accepted (and
  // the one each run starts with), never with one it may refuse.
  void load(const nlohmann::json& config);
  EdgeStatus status() const;
  // The running caddy's upstreams: (address, requests in flight).
  std::vector<std::pair<std::string, std::uint64_t>> upstreams();
  // Stops the process and the supervisor, and joins the supervisor thread
  // within `limit`; false, the thread named on standard error, past it.
  // Returns at once when already stopped.
  bool shutdown(std::chrono::milliseconds limit = std::chrono::seconds(30));

  const std::filesystem::path& config_path() const { return config_path_; }
  const std::filesystem::path& admin_socket() const { return admin_socket_; }

 private:
  struct Child {
    pid_t pid = 0;
    std::optional<int> status;  // the wait status once reaped
  };

  Edge(const std::filesystem::path& binary, const std::filesystem::path& ingress_dir,
       const std::filesystem::path& admin_socket, const nlohmann::json& first, log::OnLog on_log,
       EdgeOptions options);

  void supervise();
  // One run of caddy; the error that ended it, nothing when stopped.
  std::optional<error::Error> run_once();
  void write_config(const nlohmann::json& config);
  void post_load(const nlohmann::json& config);
  bool exited();
  void terminate(Child& child);
  bool wait_stoppable(std::chrono::milliseconds total);
  void print(const std::string& line) const;

  std::filesystem::path binary_;
  std::filesystem::path dir_;
  std::filesystem::path config_path_;
  std::filesystem::path admin_socket_;
  log::OnLog on_log_;
  EdgeOptions options_;

  mutable std::mutex config_mu_;
  nlohmann::json config_;    // the newest document given
  nlohmann::json accepted_;  // the last document caddy accepted; runs start with it

  mutable std::mutex state_mu_;
  EdgeStatus state_;

  std::mutex load_lock_;
  std::mutex file_mu_;  // the configuration file; taken alone

  std::mutex child_mu_;
  std::optional<Child> child_;

  std::atomic<bool> stop_{false};
  std::mutex join_mu_;
  std::unique_ptr<threads::OwnedThread> thread_;  // under join_mu_ once started
};

}  // namespace kyv_core::ingress::caddy

// The fleet's server tools (add, list, follow a run, show, remove, rotate a
// certificate) and the background provisioning threads they start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/record.h"
#include "kyv_daemon/owned_thread.h"
#include "kyv_daemon/server_args.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/server/mcp/caller.h"
#include "kyv_server/server/mcp/registry.h"
#include "kyv_server/servers/provision.h"

namespace kyv_server::servers {
class Servers;
}

namespace kyv_daemon::daemon {
struct Daemon;
}

namespace kyv_daemon::daemon::server_tools {

// The threads "kyv-provision-NAME" of runs started in the background, kept
// until shutdown joins them.
class Provisions {
 public:
  using Start = std::function<std::unique_ptr<OwnedThread>(std::string name, std::function<void()> body)>;
  Provisions();
  explicit Provisions(Start start) : start_(std::move(start)) {}

  // Runs `work` on the run's thread and finishes the run with its value
  // or its error's text. A thread that cannot start, or a shutdown already
  // begun, finishes the run failed at once.
  void spawn(const kyv_server::servers::provision::Provision& run, std::function<nlohmann::json()> work);
  // Starts no more runs, waits for every thread within `limit`, finishes
  // the runs still going as interrupted and names their threads on
  // standard error; false when one was still running.
  bool shutdown(std::chrono::milliseconds limit);
  std::size_t threads() const;

 private:
  struct Entry {
    kyv_server::servers::provision::Provision run;
    std::unique_ptr<OwnedThread> thread;
  };
  Start start_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  bool stopping_ = false;
};

// The caller may manage servers: the local caller, a superadmin, a
// platform admin.
bool admitted(const kyv_server::server::mcp::Caller& caller);

// The local addresses towards `target` ("host:port"): none for loopback,
// 0.0.0.0 or any failure.
std::optional<std::string> route_source(const std::string& target);
// The "suggested_allow_from" entries for the default-route and tailnet
// source addresses.
nlohmann::json suggested_allow_from(const std::optional<std::string>& default_route,
                                    const std::optional<std::string>& tailnet);

// Forgets a server (deleting its dedicated VM first); the removal answer.
nlohmann::json remove_server(const Daemon& d, kyv_server::servers::Servers& servers, const std::string& name);

// server_add, server_list, server_provision_get, server_show,
// server_remove, server_rotate_cert, then server_upgrade.
void register_tools(kyv_server::server::mcp::Registry& r, std::shared_ptr<const Daemon> d);

}  // namespace kyv_daemon::daemon::server_tools

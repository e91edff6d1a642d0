// Named web-terminal sessions of a workspace: tabs of the herdr terminal
// multiplexer in its "kyv web" workspace, run as the workspace's user and
// driven through herdr's command line, one exec per command.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/exec.h"
#include "kyv_daemon/workspace.h"
#include "kyv_daemon/workspaces/args.h"
#include "kyv_server/server/mcp/caller.h"

namespace kyv_daemon::daemon::herdr {

// One named session.
struct Tab {
  std::string tab_id;
  std::string name;
  std::uint64_t panes = 1;
  nlohmann::json to_json() const;
  bool operator==(const Tab&) const = default;
};

inline constexpr std::string_view kWebWorkspace = "kyv web";

// "sh", "-lc", "exec herdr \"$@\"", "herdr": herdr found through the
// user's login environment.
std::vector<std::string> herdr_argv();
std::vector<std::string> attach_argv(std::string_view terminal_id);
// Throws Invalid for a name that is no session name.
void check_session(std::string_view name);

// herdr's answer: the last JSON line of its output. Throws its refusal.
nlohmann::json answer(const kyv_core::exec::ExecOutput& out);
std::vector<Tab> tabs(const nlohmann::json& result);
std::vector<nlohmann::json> terminal_of(const nlohmann::json& result, std::string_view tab_id);

class Herdr {
 public:
  // Runs one command (argv) as the workspace's user; tests script it.
  using Run = std::function<kyv_core::exec::ExecOutput(const std::vector<std::string>&)>;
  // The sandbox of the workspace's instance; throws its lookup error.
  Herdr(const kyv_core::client::Client& client, const workspace::Workspace& w);
  Herdr(Run run, const workspace::Workspace& w, std::function<void()> pause = {});

  kyv_core::exec::ExecOptions opts() const;
  nlohmann::json call(std::vector<std::string> args) const;
  std::optional<std::string> version() const;
  bool running() const;
  std::optional<std::string> workspace_id() const;
  std::optional<std::pair<std::string, Tab>> find(std::string_view name) const;
  std::vector<Tab> list() const;
  std::string ensure_session(std::string_view name) const;
  void rename(std::string_view from, std::string_view to) const;
  bool end(std::string_view name) const;

 private:
  std::string home() const;
  Run run_;
  std::function<void()> pause_;
  std::string user_;
};

}  // namespace kyv_daemon::daemon::herdr

namespace kyv_daemon::daemon {
struct Daemon;
}

namespace kyv_daemon::daemon::herdr {

// The handlers of `workspace_terminals` and `workspace_terminal_update`,
// which the workspace tools register: the workspace's terminal mode and
// named sessions, and a session renamed or ended.
nlohmann::json workspace_terminals(const Daemon& d, const workspaces::WorkspaceArgs& a,
                                   const kyv_server::server::mcp::Caller& caller);
nlohmann::json workspace_terminal_update(const Daemon& d, const workspaces::TermArgs& a,
                                         const kyv_server::server::mcp::Caller& caller);

}  // namespace kyv_daemon::daemon::herdr

// Starting, stopping and restarting a workspace's machine; stopping and
// restarting end its sessions, so they act only once confirmed.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "kyv_daemon/workspaces/args.h"
#include "kyv_server/server/mcp/caller.h"

namespace kyv_daemon::daemon {
struct Daemon;
}

namespace kyv_daemon::daemon::workspaces {

// `verb` is "start", "stop" or anything else for a restart; a start ends
// no session, so it needs no consent.
nlohmann::json power(const Daemon& d, const NameArgs& a, const kyv_server::server::mcp::Caller& caller,
                     std::string_view verb);
nlohmann::json workspace_start(const Daemon& d, const WorkspaceArgs& a, const kyv_server::server::mcp::Caller& caller);

}  // namespace kyv_daemon::daemon::workspaces

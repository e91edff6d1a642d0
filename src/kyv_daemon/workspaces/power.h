// Starting, stopping and restarting a workspace's machine; stopping and
// restarting end its sessions, so they act only once confirmed.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "kyv_server/server/mcp/caller.h"

namespace kyv_daemon::daemon {
struct Daemon;
}

namespace kyv_daemon::daemon::workspaces {

// `verb` is "start", "stop" or anything else for a restart.
nlohmann::json power(const Daemon& d, nlohmann::json args, const kyv_server::server::mcp::Caller& caller,
                     std::string_view verb);

}  // namespace kyv_daemon::daemon::workspaces

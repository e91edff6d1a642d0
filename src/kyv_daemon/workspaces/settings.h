// workspace_settings: an org's workspace settings read, or changed under
// the record lock; the workspace limit and where homes go are host-wide
// choices kept for platform admins.
#pragma once

#include <nlohmann/json.hpp>

#include "kyv_daemon/workspaces/args.h"
#include "kyv_server/server/mcp/caller.h"

namespace kyv_daemon::daemon {
struct Daemon;
}

namespace kyv_daemon::daemon::workspaces::settings {

// The local caller, a superadmin, or a signed-in platform admin.
bool host_wide(const kyv_server::server::mcp::Caller& caller);

nlohmann::json workspace_settings(const Daemon& d, const SettingsArgs& a, const kyv_server::server::mcp::Caller& caller);

}  // namespace kyv_daemon::daemon::workspaces::settings

// The workspace tools in the daemon's registry.
#pragma once

#include <memory>

#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon {
struct Daemon;
}

namespace kyv_daemon::daemon::workspaces {

void register_tools(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d);

}  // namespace kyv_daemon::daemon::workspaces

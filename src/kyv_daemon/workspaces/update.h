// workspace_update: limits, sizes and labels applied to the machine at
// once (a resize only once confirmed), variables and secrets delivered
// again, the image and the script kept for the next rebuild.
#pragma once

#include <nlohmann/json.hpp>

#include "kyv_daemon/workspaces/args.h"
#include "kyv_server/server/mcp/caller.h"

namespace kyv_daemon::daemon {
struct Daemon;
}

namespace kyv_daemon::daemon::workspaces {

nlohmann::json workspace_update(const Daemon& d, const UpdateArgs& a, const kyv_server::server::mcp::Caller& caller);

}  // namespace kyv_daemon::daemon::workspaces

// Rebuilding a workspace's machine from its image with its home and token
// kept, deleting it (its token dead at once) and rotating its token.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kyv_daemon/workspaces/args.h"
#include "kyv_server/server/mcp/caller.h"

namespace kyv_daemon::daemon {
struct Daemon;
}

namespace kyv_daemon::daemon::workspaces {

nlohmann::json workspace_rebuild(const Daemon& d, const RebuildArgs& a, const kyv_server::server::mcp::Caller& caller);
nlohmann::json workspace_delete(const Daemon& d, const DeleteArgs& a, const kyv_server::server::mcp::Caller& caller);
nlohmann::json workspace_token_rotate(const Daemon& d, const WorkspaceArgs& a,
                                      const kyv_server::server::mcp::Caller& caller);

}  // namespace kyv_daemon::daemon::workspaces

// server_upgrade: replaces one server's agent binary, or every server's in
// turn, with this control plane's own build, a release or a local file.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "kyv_daemon/server_tools.h"
#include "kyv_server/server/mcp/caller.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon {
struct Daemon;
}

namespace kyv_daemon::daemon::server_tools {

// The handler: admission, arguments, then the fleet's upgrade of each
// server asked for.
nlohmann::json upgrade(const Daemon& d, const UpgradeArgs& a, const kyv_server::server::mcp::Caller& caller);

// Adds the tool; the server tools call it right after their own.
void register_upgrade(kyv_server::server::mcp::Registry& r, std::shared_ptr<const Daemon> d);

}  // namespace kyv_daemon::daemon::server_tools

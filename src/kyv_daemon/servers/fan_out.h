// Listings over the whole fleet: the listing tools run here and on every
// relevant server at once, their answers merged into one; and the view of
// where an org runs that org answers carry under `placement`.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_daemon/context.h"
#include "kyv_server/audit.h"
#include "kyv_server/server/mcp/caller.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_server::servers {
class Servers;
}

namespace kyv_daemon::daemon::servers {

// How long each server of a listing may take to answer.
inline constexpr std::chrono::seconds kFanOutLimit{15};

// `overview`, `stack_list`, `ingress_status` or `org_list` answered from this
// host and the servers holding orgs the caller may read, each server's items
// tagged with its name and every server that did not answer under
// `unreachable`. Throws the local handler's error, an invalid `org`, or
// forbidden "{} cannot read servers" for a caller that cannot be asserted.
nlohmann::json fan_out(const Daemon& d, const kyv_server::server::mcp::Tool& tool, const nlohmann::json& arguments,
                       const Caller& caller, const kyv_server::audit::Origin& origin);

// Tests only: runs before each per-server thread is started, and may throw
// the std::system_error a failed start would.
extern std::function<void(const std::string& server)> fan_out_start_hook;

// {kind, server, isolation[, vm]}: "local" without a fleet or a placement,
// "vm" for a server whose record holds a dedicated VM, "server" otherwise.
// Never throws.
nlohmann::json placement_view(const kyv_server::servers::Servers* fleet, const kyv_core::org::OrgId& org);

}  // namespace kyv_daemon::daemon::servers

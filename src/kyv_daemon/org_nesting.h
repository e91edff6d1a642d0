// `org_nesting`: whether an org's workspace may run containers inside it
// (incusd's security.nesting), read or changed by a superadmin, with the
// workspace instances brought into line.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_core/record.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/org_args.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::workspaces::nesting {

// The org's workspaces by name, in the workspace store's order. (The
// workspaces service answers here; until it does, an org has none.)
using WorkspacesFn = std::function<std::vector<std::string>(const Daemon&, const kyv_core::org::OrgId&)>;
void set_workspaces(WorkspacesFn fn);

// The org's workspaces whose instances run with nesting now.
std::vector<std::string> running_with_nesting(const Daemon& d, const kyv_core::org::OrgId& org);


// The handler: reads the switch, or turns it on or off.
nlohmann::json org_nesting(const Daemon& d, const NestingArgs& in, const Caller& caller);

void register_tool(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d);

}  // namespace kyv_daemon::daemon::workspaces::nesting

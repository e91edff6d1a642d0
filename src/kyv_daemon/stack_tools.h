// The stack tools' registrations: deploy, list, status and config, and the
// editing tools (export, validate, then the stack settings tools).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kyv_daemon/context.h"
#include "kyv_daemon/registry.h"
#include "kyv_daemon/stack_args.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::tools {

void stack_deploy_tool(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann);
void stack_list_tool(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann);
void stack_status_tool(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann);
void stack_config_tool(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann);
void stack_logs_tool(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann);
void stack_scale_tool(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann);
// The editing tools, ending with the stack settings tools.
void stack_edit_tools(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann);

// Every stack tool in its order.
void stack_tools(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann);

// Finishes the removals a stopped daemon left pending: their stacks are
// gone from the controller now, so their settings, project attachments and
// owned secrets go. Never fails; a failure is a line on standard error.
void finish_left_removals(const Daemon& d);

}  // namespace kyv_daemon::daemon::tools

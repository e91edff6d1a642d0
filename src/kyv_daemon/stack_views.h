// The dashboard tools: the overview in one call, the long-polled event log,
// the server's versions and balancer routes, and the ingress status.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kyv_daemon/context.h"
#include "kyv_daemon/registry.h"
#include "kyv_daemon/stack_args.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/server/listen.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::tools {

void overview_tool(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann);
void events_tool(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann);
// A flag the held `events` calls look at, so that they end as soon as the
// daemon's server begins to stop rather than outlast its drain.
void stop_event_waits_with(const kyv_server::server::listen::Shutdown& shutdown);
void server_status_tool(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d,
                        const Ann& ann);
void ingress_status_tool(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d,
                         const Ann& ann);

}  // namespace kyv_daemon::daemon::tools

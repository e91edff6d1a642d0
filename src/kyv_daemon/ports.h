// A workspace's published ports: the tools that list, publish, unpublish
// and open them, and the pass (and its thread) that turns the stored ports
// into the ingress's workspace routes and the preview table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_core/net.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_daemon/workspace.h"
#include "kyv_daemon/workspaces/args.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon {
struct Daemon;
}

namespace kyv_daemon::daemon::workspaces::ports {

// A workspace publishes at most this many ports.
inline constexpr std::size_t kMaxPorts = 20;

// Adds workspace_port_list, workspace_port_add, workspace_port_remove and
// workspace_port_open, in that order.
void register_tools(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d);

// The tools' bodies, after the org has been checked to exist.
nlohmann::json port_list(const Daemon& d, const WorkspaceArgs& a, const kyv_server::server::mcp::Caller& caller);
nlohmann::json port_add(const Daemon& d, const PortAddArgs& a, const kyv_server::server::mcp::Caller& caller);
nlohmann::json port_remove(const Daemon& d, const PortArgs& a, const kyv_server::server::mcp::Caller& caller);
nlohmann::json port_open(const Daemon& d, const PortOpenArgs& a, const kyv_server::server::mcp::Caller& caller);

nlohmann::json list(const Daemon& d, const kyv_core::org::OrgId& org, const workspace::Workspace& w);
nlohmann::json view_port(const Daemon& d, const kyv_core::org::OrgId& org, const std::string& workspace,
                         const workspace::PublishedPort& p);

// The workspace's address in the metrics snapshot, kept only when it is
// IPv4 inside the org bridge's subnet: the guest chooses what it reports,
// and an address elsewhere would relay its previews and routes to another
// org's instance.
std::optional<kyv_core::net::IpAddr> workspace_address(const kyv_core::stack::controller::Snapshot& snap,
                                                       const kyv_core::org::OrgId& org, const std::string& workspace,
                                                       const std::optional<std::string>& subnet);

// One pass: the ingress's workspace routes and the preview table rebuilt
// from every stored record. Fails in nothing.
void sync(const Daemon& d);

// The thread "kyv-ws-ports": a pass now and every 10 s until the
// workspaces service shuts down, which joins it within its bound.
void start(const std::shared_ptr<const Daemon>& d);

}  // namespace kyv_daemon::daemon::workspaces::ports

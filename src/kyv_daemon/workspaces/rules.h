// The rules the workspace tools share: which workspace a call means, its
// record, the role check, the author label of a change and the instance's
// status.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kyv_core/org.h"
#include "kyv_core/record.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_daemon/workspace.h"
#include "kyv_server/auth/principal.h"
#include "kyv_server/server/mcp/caller.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon {
struct Daemon;
}

namespace kyv_daemon::daemon::workspaces {

struct Sessions;

// The name given (checked), else the org's only workspace; NotFound "org {}
// has no workspace" without one, Invalid "org {} has several workspaces:
// give name ({})" with several.
std::string resolve_name(const workspace::Store& store, const kyv_core::org::OrgId& org,
                         const std::optional<std::string>& name);
// NotFound "org {} has no workspace {}" without a record.
workspace::Workspace load(const workspace::Store& store, const kyv_core::org::OrgId& org, std::string_view name);
// Forbidden unless the caller holds `min` in the org (local callers,
// superadmins and platform admins always do).
void require(const kyv_server::server::mcp::Caller& caller, const kyv_core::org::OrgId& org,
             kyv_server::auth::Role min, std::string_view what);
// Who made a change: "local", the superadmin's source, "workspace" for a
// workspace token, the principal's name, else the caller's text.
std::string creator(const kyv_server::server::mcp::Caller& caller);
// The workspace's live sessions when confirmed; else Invalid naming what
// would end ("{action} {name} in org {org} ends every session on it ...").
Sessions confirm(const Daemon& d, const kyv_core::org::OrgId& org, const workspace::Workspace& w,
                 std::string_view action, bool confirmed);
// The instance's status as incusd reports it; none when it cannot be read.
std::optional<std::string> instance_status(const Daemon& d, const kyv_core::org::OrgId& org,
                                           const workspace::Workspace& w);

// NotFound unless the org the arguments name exists.
void check_org(const Daemon& d, const std::optional<std::string>& org);

// A workspace tool: once its arguments are read, the org they name is
// checked to exist before `body(daemon, args, caller)` runs.
template <class A, class F>
void add_workspace_tool(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d,
                        ToolName<A> tool, const ToolText& text, F body) {
  add_tool(r, tool, text, [d, body = std::move(body)](A a, const kyv_server::server::mcp::Caller& caller) {
    check_org(*d, a.org);
    return body(*d, std::move(a), caller);
  });
}

}  // namespace kyv_daemon::daemon::workspaces

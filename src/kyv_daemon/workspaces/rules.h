// The rules the workspace tools share: which workspace a call means, its
// record, the role check, the author label of a change and the instance's
// status.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kyv_core/org.h"
#include "kyv_core/record.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_daemon/workspace.h"
#include "kyv_server/auth/principal.h"
#include "kyv_server/server/mcp/caller.h"

namespace kyv_daemon::daemon {
struct Daemon;
}

namespace kyv_daemon::daemon::workspaces {

struct Sessions;

// The arguments of the power tools, token rotation and setup runs.
struct NameArgs {
  std::optional<std::string> org;
  std::optional<std::string> name;
  bool confirm = false;
  static const kyv_core::record::Table<NameArgs>& table();
};

// The org settled (a non-text "org" means the default) and the rest read
// as T.
template <class T>
T read_args(nlohmann::json args);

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

template <class T>
T read_args(nlohmann::json args) {
  if (args.is_object() && args.contains("org") && !args["org"].is_string()) args.erase("org");
  return daemon::args<T>(std::move(args));
}

}  // namespace kyv_daemon::daemon::workspaces

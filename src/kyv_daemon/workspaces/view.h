// The workspace view: a stored record as the workspace tools show it, with
// its instance, home, resources, sessions, activity, the token's metadata
// (never the token or its digest) and how to connect. Never fails.
#pragma once

#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_daemon/workspace.h"
#include "kyv_daemon/workspaces/args.h"

namespace kyv_daemon::daemon {
struct Daemon;
}

namespace kyv_daemon::daemon::workspaces {

// The full view (`detail`) counts SSH sessions inside a running instance;
// the short one runs nothing inside.
nlohmann::json view(const Daemon& d, const kyv_core::org::OrgId& org, const workspace::Workspace& w, bool detail);

// The tools' bodies.
nlohmann::json workspace_get(const Daemon& d, const WorkspaceArgs& a);
nlohmann::json workspace_list(const Daemon& d, const OrgArgs& a);

}  // namespace kyv_daemon::daemon::workspaces

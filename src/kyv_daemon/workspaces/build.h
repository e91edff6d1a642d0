// Where a new workspace's home goes, and the building of its machine: the
// home prepared, the record turned into a sandbox specification and
// converged, the workspace user made inside and the credentials delivered.
#pragma once

#include <string>
#include <vector>

#include "kyv_core/client.h"
#include "kyv_core/org.h"
#include "kyv_daemon/workspace.h"

namespace kyv_daemon::daemon::workspaces {
class Workspaces;

// The org's default pool: the default profile's root pool, else the host's
// choice.
std::string pool(const kyv_core::client::Client& org_client);
// The record's pool, else the org's default.
std::string home_pool_of(const workspace::Workspace& w, const kyv_core::client::Client& org_client);
// The pool's driver; NotFound "storage pool {}" for a missing pool.
std::string pool_driver(const kyv_core::client::Client& client, std::string_view pool);

// Refusals of a host-folder home that hold for creation and rebuild alike:
// a daemon running as root, and the name "home" inside the default
// workspace's folder.
void check_host_home(const Workspaces& ws, const kyv_core::org::OrgId& org, const workspace::Workspace& w);

// The record's machine built (or converged) and supplied; notes appended.
void build(Workspaces& ws, const kyv_core::org::OrgId& org, const workspace::Workspace& w,
           std::vector<std::string>& notes);

// The user-creation script run as root: sh -c SCRIPT sh USER HOME UID.
extern const char* const kUserScript;

}  // namespace kyv_daemon::daemon::workspaces

namespace kyv_daemon::daemon::workspaces::create {

// Sets the new record's home_bind (a host folder) or pool (a volume).
void place_home(const Workspaces& ws, const kyv_core::org::OrgId& org, const workspace::Settings& settings,
                workspace::Workspace& w);

}  // namespace kyv_daemon::daemon::workspaces::create

// workspace_create: the checks, the record with a fresh token, the home,
// the machine, the credentials, the home snapshots and the history; a build
// that fails removes what the call made.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/org.h"
#include "kyv_daemon/workspace.h"
#include "kyv_daemon/workspaces/args.h"
#include "kyv_server/auth/principal.h"
#include "kyv_server/server/mcp/caller.h"

namespace kyv_daemon::daemon {
struct Daemon;
}

namespace kyv_daemon::daemon::workspaces {
class Workspaces;
}

namespace kyv_daemon::daemon::workspaces::create {

void check_size(std::string_view field, std::string_view text);
kyv_server::auth::Role token_role(std::optional<kyv_server::auth::Role> role);
// A plain secret name, or a driver reference whose "/"-separated segments
// are each a plain name.
void check_secret_name(std::string_view name);
void check_fields(const std::map<std::string, std::string>& env, const std::vector<std::string>& secrets,
                  const std::map<std::string, std::string>& labels);
// The setup script kept: none when it is empty after trimming.
std::optional<std::string> check_setup(const std::optional<std::string>& script);

bool home_before(const Workspaces& ws, const kyv_core::org::OrgId& org, const workspace::Workspace& w);
void start_if_stopped(const kyv_core::client::Client& oc, std::string_view name, std::vector<std::string>& notes);
void schedule_home_snapshots(const Daemon& d, const kyv_core::org::OrgId& org, const workspace::Workspace& w,
                             std::vector<std::string>& notes);
void undo(Workspaces& ws, const kyv_core::org::OrgId& org, const workspace::Workspace& w, bool home_existed);

nlohmann::json workspace_create(const Daemon& d, const CreateArgs& a, const kyv_server::server::mcp::Caller& caller);

}  // namespace kyv_daemon::daemon::workspaces::create

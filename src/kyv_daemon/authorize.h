// Who may make which tool call: the caller, the tool's class, the org the
// call acts in and, for principals, their scopes, memberships and roles.
// Pure functions, called on connection threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_daemon/audit.h"
#include "kyv_server/auth/principal.h"
#include "kyv_server/server/mcp/caller.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon {

using kyv_core::org::OrgId;
using kyv_server::server::mcp::Caller;

// Every org, or exactly the listed ones.
struct OrgSet {
  bool every = false;
  std::vector<OrgId> orgs;

  static OrgSet all() { return OrgSet{true, {}}; }
  bool contains(const OrgId& org) const;
  bool operator==(const OrgSet&) const = default;
};

// The arguments to run the tool with (an org fixed by the path written into
// `org`), or throws a forbidden error with the refusal.
nlohmann::json authorize_class(const Caller& caller, std::string_view tool, ToolClass cls, nlohmann::json args,
                               const std::optional<OrgId>& path_org, bool allow_unauthenticated);

// The authorize hook's rule for one call: its class from the tool's
// annotations and the arguments, then `authorize_class`.
nlohmann::json authorize_call(const Caller& caller, const kyv_server::server::mcp::Tool& tool, nlohmann::json args,
                              const std::optional<OrgId>& path_org, bool allow_unauthenticated);

// False when the tool is hidden from this caller on this org path.
bool tool_listed(const Caller& caller, std::string_view tool, const std::optional<OrgId>& path_org);

// The `org` member when it is a string (checked as an org name), else
// "default".
OrgId arg_org(const nlohmann::json& args);
// The org an argument record names: its `org`, else "default".
OrgId arg_org(const std::optional<std::string>& org);

// The orgs this call may read: those visible to the caller, or only the
// `org` argument when it is given (none when the caller cannot see it).
OrgSet read_orgs(const Caller& caller, const std::optional<std::string>& org);
OrgSet read_orgs(const Caller& caller, const nlohmann::json& args);
// Every org, except for a principal that is no platform admin: its
// memberships' orgs, in membership order.
OrgSet visible_orgs(const Caller& caller);
// Whether an event of that stack key (ORG/NAME, or a bare name of the org
// "default") may be shown.
bool event_visible(const OrgSet& visible, std::string_view stack_key);

// The refusal message's name for an edge identity without an account.
std::string identity_name(const Caller& caller);

namespace accounts {

// The account tools' own rule; throws a forbidden error.
void authorize(const kyv_server::auth::Principal& principal, std::string_view tool, bool read_only);

// Whether the call reaches past the caller's own account: every org's
// tokens, or another user's SSH keys.
bool names_another_user(std::string_view tool, const nlohmann::json& args);

}  // namespace accounts

}  // namespace kyv_daemon::daemon

// The account tools: who one is, users, org members, invitations, agent
// identities, API tokens, SSH keys and sessions, over the same account
// operations as the accounts API, so both surfaces give one answer.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kyv_daemon/context.h"
#include "kyv_server/auth/principal.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::accounts {

// The principal the account operations act for: a principal as it is, a
// superadmin as the principal its gate built, the local unix-socket user
// as a platform admin without an account (user id 0, an agent named by its
// display text). An unauthenticated peer, or an edge identity without an
// account, is refused.
kyv_server::auth::Principal acting_principal(const Caller& caller);

// One account tool by name over the daemon's store; NotFound "tool {}" for
// another name. The store's refusals come out as the program's error.
nlohmann::json call(const Daemon& d, std::string_view tool, nlohmann::json args, const Caller& caller);

}  // namespace kyv_daemon::daemon::accounts

// The account operations, called by the accounts routes and the account
// tools alike, so both surfaces apply one rule and give one answer. Each
// takes the store and the caller, checks the caller before its first
// change, and throws AuthError. Answers are JSON objects with their members
// in ascending order; none carries a hash.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_server/auth/agent_identities.h"
#include "kyv_server/auth/bodies.h"
#include "kyv_server/auth/principal.h"
#include "kyv_server/auth/store.h"

namespace kyv_server::auth::ops {

// A record's JSON form as a member of an answer (members sorted).
inline nlohmann::json plain(const nlohmann::ordered_json& j) { return nlohmann::json(j); }

// What an org lister found: the orgs that exist and, on a control plane,
// the servers that did not say which of the orgs placed on them exist
// (their orgs are listed all the same).
struct OrgListing {
  struct Unanswered {
    std::string server;
    std::string error;
    std::vector<OrgId> orgs;  // placed there
  };
  std::vector<OrgId> orgs;
  std::vector<Unanswered> unreachable;
};
// The orgs that exist; it throws the program's error when it cannot tell.
using OrgLister = std::function<OrgListing()>;

// Whether the caller may change accounts at all: not with a workspace
// token, nor with a scoped API token that lacks "admin". Throws Forbidden.
void may_change_accounts(const Principal& caller);
// A member of the org or a platform admin; NotFound "org {}" otherwise, so
// an org one cannot see answers as a missing one.
void visible_org(const Principal& caller, const OrgId& org);
// Visible, and a platform admin or an admin or owner there.
void manage(const Principal& caller, const OrgId& org);
// The owner rule: the caller's ceiling in the org covers both the new role
// and the target's current one.
void check_role_change(const AuthStore& store, const Principal& caller, const OrgId& org, std::int64_t target,
                       Role role);
// Sessions and edge callers may mint tokens; tokens and agents may not.
void may_mint_tokens(const Principal& caller);

// Identity, users, members and invitations. `me` names under `unreachable`
// ({server, error}) the servers that did not answer the lister and hold an
// org the caller sees.
nlohmann::json me(const AuthStore& store, const Principal& caller, const OrgLister& orgs = {});
nlohmann::json users(const AuthStore& store, const Principal& caller);
nlohmann::json update_user(AuthStore& store, const Principal& caller, std::int64_t id, const UserChange& change);
nlohmann::json members(const AuthStore& store, const Principal& caller, const OrgId& org);
nlohmann::json set_role(AuthStore& store, const Principal& caller, const OrgId& org, std::int64_t user_id, Role role);
void remove_member(AuthStore& store, const Principal& caller, const OrgId& org, std::int64_t user_id);
nlohmann::json invitations(const AuthStore& store, const Principal& caller, const OrgId& org);
nlohmann::json invite(AuthStore& store, const Principal& caller, const OrgId& org, std::string_view email,
                      std::optional<Role> role, const std::optional<std::string>& public_url);
void revoke_invitation(AuthStore& store, const Principal& caller, const OrgId& org, std::int64_t id);

// Tokens, sessions, SSH keys and agent identities.
nlohmann::json tokens(const AuthStore& store, const Principal& caller, const std::optional<OrgId>& org);
nlohmann::json create_token(AuthStore& store, const Principal& caller, const NewToken& req);
void revoke_token(AuthStore& store, const Principal& caller, std::int64_t id);
nlohmann::json all_tokens(const AuthStore& store, const Principal& caller);
nlohmann::json org_tokens(const AuthStore& store, const Principal& caller, const OrgId& org);
nlohmann::json sessions(const AuthStore& store, const Principal& caller);
nlohmann::json ssh_keys(const AuthStore& store, const Principal& caller);
nlohmann::json add_ssh_key(AuthStore& store, const Principal& caller, std::string_view public_key,
                           const std::optional<std::string>& name);
nlohmann::json user_ssh_keys(const AuthStore& store, const Principal& caller, std::int64_t user_id);
void delete_user_ssh_key(AuthStore& store, const Principal& caller, std::int64_t user_id, std::int64_t key_id);
nlohmann::json agent_identities(const AuthStore& store, const Principal& caller, const OrgId& org,
                                const agent_identities::AgentWays& ways);
nlohmann::json set_agent_identity(AuthStore& store, const Principal& caller, const OrgId& org,
                                  const NewAgentIdentity& req);
void remove_agent_identity(AuthStore& store, const Principal& caller, const OrgId& org, std::int64_t id);

}  // namespace kyv_server::auth::ops

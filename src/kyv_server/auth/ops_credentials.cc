// The account operations on a caller's credentials (API tokens, browser
// sessions, SSH keys) and on an org's agent identities.
#include <algorithm>

#include <fmt/format.h>

#include "kyv_core/flex.h"
#include "kyv_core/text.h"
#include "kyv_server/auth/error.h"
#include "kyv_server/auth/ops.h"

namespace kyv_server::auth::ops {

using nlohmann::json;

namespace {

void no_workspace(const Principal& caller) {
  if (caller.kind.get<PrincipalKind::Workspace>()) {
    throw AuthError::forbidden("a workspace token has no reach into accounts, members, invitations, tokens or keys");
  }
}

void platform_admin_only(const Principal& caller) {
  no_workspace(caller);
  if (!caller.platform_admin) throw AuthError::forbidden("this is for platform admins");
}

bool manager_of(const Principal& caller, const OrgId& org) {
  auto r = caller.role_in(org);
  return r && *r >= Role::Admin;
}

json list_of(const auto& records) {
  json out = json::array();
  for (const auto& r : records) out.push_back(plain(r.to_json()));
  return out;
}

// Token rows with their owner, read once per row.
json with_owners(const AuthStore& store, const std::vector<ApiToken>& list) {
  json out = json::array();
  for (const auto& t : list) {
    json row = plain(t.to_json());
    const User u = store.user(t.user_id);
    row["user"] = json{{"email", u.email}, {"id", u.id}, {"name", u.name}};
    out.push_back(std::move(row));
  }
  return out;
}

// The caller's own token, or another's it may take away.
bool may_revoke(const Principal& caller, const ApiToken& t) {
  if (caller.platform_admin) return true;
  const bool own = t.user_id == caller.user.id;
  const auto* as_token = caller.kind.get<PrincipalKind::ApiToken>();
  if (own && as_token && as_token->org) {
    if (!t.org) return false;
    return *t.org == *as_token->org || manager_of(caller, *t.org);
  }
  if (own) return true;
  return t.org && manager_of(caller, *t.org);
}

std::vector<std::string> with_new(std::vector<std::string> list, const std::vector<std::string>& more) {
  for (const auto& v : more) {
    if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
  }
  return list;
}

}  // namespace

void may_mint_tokens(const Principal& caller) {
  constexpr std::string_view kToken =
      "a token cannot mint tokens: create one from a signed-in browser session (Account, API tokens), or on the "
      "host with `kyv token create`";
  const auto& v = caller.kind.v;
  if (std::holds_alternative<PrincipalKind::Session>(v) || std::holds_alternative<PrincipalKind::Access>(v)) return;
  if (const auto* s = caller.kind.get<PrincipalKind::Superadmin>()) {
    if (!std::holds_alternative<SuperadminSource::Token>(s->source.v)) return;
    throw AuthError::forbidden(std::string(kToken));
  }
  if (caller.kind.get<PrincipalKind::Agent>()) {
    throw AuthError::forbidden(
        "a tailnet or Access agent identity has no tokens of its own: create one from a signed-in browser session, "
        "or on the host with `kyv token create`");
  }
  throw AuthError::forbidden(std::string(kToken));
}

json tokens(const AuthStore& store, const Principal& caller, const std::optional<OrgId>& org) {
  no_workspace(caller);
  std::vector<ApiToken> list;
  if (caller.user.id > 0) list = store.list_api_tokens(caller.user.id);
  std::optional<OrgId> narrow = org;
  if (const auto* t = caller.kind.get<PrincipalKind::ApiToken>(); t && t->org) narrow = t->org;
  if (narrow) std::erase_if(list, [&](const ApiToken& t) { return t.org != narrow; });
  return json{{"tokens", list_of(list)}};
}

json create_token(AuthStore& store, const Principal& caller, const NewToken& req) {
  if (req.superadmin) {
    throw AuthError::forbidden("superadmin tokens are minted on the host only: kyv token create NAME --superadmin");
  }
  may_change_accounts(caller);
  may_mint_tokens(caller);
  if (caller.user.id <= 0) throw AuthError::forbidden("a superadmin without a kyv account has no tokens of its own");
  if (req.org) {
    if (!caller.platform_admin && !caller.role_in(*req.org)) {
      throw AuthError::forbidden(fmt::format("you are not a member of org {}", req.org->str()));
    }
  } else if (!caller.platform_admin) {
    throw AuthError::forbidden("a token without an org needs a platform admin; pass an org");
  }
  std::optional<kyv_core::flex::Duration> life;
  if (req.expires && !kyv_core::text::trim(*req.expires).empty()) {
    auto d = kyv_core::flex::parse_duration(*req.expires);
    if (!d) throw AuthError::invalid(d.error());
    life = *d;
  }
  auto made = store.create_api_token_scoped(caller.user.id, req.org, req.name, life, req.scopes);
  return json{{"info", plain(made.token.to_json())}, {"token", made.secret}};
}

void revoke_token(AuthStore& store, const Principal& caller, std::int64_t id) {
  may_change_accounts(caller);
  const ApiToken t = store.api_token(id);
  // One answer for a token one may not touch and a missing one.
  if (!may_revoke(caller, t)) throw AuthError::not_found(fmt::format("token {}", id));
  store.revoke_api_token(id);
}

json all_tokens(const AuthStore& store, const Principal& caller) {
  platform_admin_only(caller);
  return json{{"tokens", with_owners(store, store.list_all_api_tokens())}};
}

json org_tokens(const AuthStore& store, const Principal& caller, const OrgId& org) {
  manage(caller, org);
  return json{{"tokens", with_owners(store, store.list_org_api_tokens(org))}};
}

json sessions(const AuthStore& store, const Principal& caller) {
  no_workspace(caller);
  const auto* mine = caller.kind.get<PrincipalKind::Session>();
  json rows = json::array();
  for (const auto& s : store.list_sessions(caller.user.id)) {
    json row = plain(s.to_json());
    row["current"] = mine && mine->id == s.id;
    rows.push_back(std::move(row));
  }
  return json{{"sessions", rows}};
}

json ssh_keys(const AuthStore& store, const Principal& caller) {
  no_workspace(caller);
  if (caller.user.id <= 0) return json{{"ssh_keys", json::array()}};
  return json{{"ssh_keys", list_of(store.list_ssh_keys(caller.user.id))}};
}

json add_ssh_key(AuthStore& store, const Principal& caller, std::string_view public_key,
                 const std::optional<std::string>& name) {
  may_change_accounts(caller);
  if (caller.user.id <= 0) throw AuthError::forbidden("a superadmin without a kyv account has no SSH keys of its own");
  std::optional<std::string> n;
  if (name && !kyv_core::text::trim(*name).empty()) n = name;
  return json{{"ssh_key", plain(store.add_ssh_key(caller.user.id, public_key, n).to_json())}};
}

json user_ssh_keys(const AuthStore& store, const Principal& caller, std::int64_t user_id) {
  platform_admin_only(caller);
  (void)store.user(user_id);
  return json{{"ssh_keys", list_of(store.list_ssh_keys(user_id))}};
}

void delete_user_ssh_key(AuthStore& store, const Principal& caller, std::int64_t user_id, std::int64_t key_id) {
  platform_admin_only(caller);
  may_change_accounts(caller);
  if (!store.delete_ssh_key(user_id, key_id)) throw AuthError::not_found(fmt::format("SSH key {}", key_id));
}

json agent_identities(const AuthStore& store, const Principal& caller, const OrgId& org,
                      const agent_identities::AgentWays& ways) {
  visible_org(caller, org);
  const bool show = caller.platform_admin || manager_of(caller, org);
  std::vector<std::string> admins;
  for (const auto& u : store.list_users()) {
    if (u.platform_admin && !u.disabled) admins.push_back(u.email);
  }
  std::vector<std::string> stored_access;
  std::vector<std::string> stored_tailnet;
  for (const auto& s : store.list_superadmin_identities()) {
    (s.kind == AgentKind::Access ? stored_access : stored_tailnet).push_back(s.value);
  }
  std::vector<std::string> access = ways.access_superadmins;
  if (ways.public_url && ways.access) access = with_new(access, stored_access);
  std::vector<std::string> tailnet = ways.tailnet_superadmins;
  if (!ways.tailnet_listen.empty()) tailnet = with_new(tailnet, stored_tailnet);
  auto ids = store.list_agent_identities(org);

  auto you = [&](const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& e) { return kyv_core::text::iequals_ascii(e, caller.user.email); });
  };
  auto reach = [&](const std::vector<std::string>& list, bool with_you) {
    json r{{"count", list.size()}, {"who", show ? json(list) : json::array()}};
    if (with_you) r["you"] = you(list);
    return r;
  };
  json available{
      {"access", ways.access},
      {"public_url", ways.public_url ? json(*ways.public_url) : json(nullptr)},
      {"reach",
       {{"access_superadmins", reach(access, true)},
        {"platform_admins", reach(admins, false)},
        {"tailnet_superadmins", reach(tailnet, true)}}},
      {"tailnet_listen", ways.tailnet_listen},
  };
  return json{{"available", available}, {"identities", list_of(ids)}};
}

json set_agent_identity(AuthStore& store, const Principal& caller, const OrgId& org, const NewAgentIdentity& req) {
  manage(caller, org);
  may_change_accounts(caller);
  if (!caller.platform_admin) {
    auto mine = caller.role_in(org);
    if (!mine || *mine < Role::Admin || *mine < req.role) {
      throw AuthError::forbidden(
          fmt::format("you cannot map an identity to {} in org {}", role::name(req.role), org.str()));
    }
  }
  const std::string& by = caller.user.email;
  std::string created_by;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < by.size(); ++i) {
    // Count characters, not bytes: continuation bytes do not start one.
    if ((static_cast<unsigned char>(by[i]) & 0xC0) != 0x80 && ++chars > 100) break;
    created_by.push_back(by[i]);
  }
  auto id = store.set_agent_identity(org, req.kind, req.subject, req.role, req.note.value_or(""), created_by);
  return json{{"identity", plain(id.to_json())}};
}

void remove_agent_identity(AuthStore& store, const Principal& caller, const OrgId& org, std::int64_t id) {
  manage(caller, org);
  may_change_accounts(caller);
  if (!store.remove_agent_identity(org, id)) throw AuthError::not_found(fmt::format("agent identity {}", id));
}

}  // namespace kyv_server::auth::ops

#include "kyv_server/auth/ops.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "kyv_server/auth/error.h"

namespace kyv_server::auth::ops {

using nlohmann::json;

namespace {

constexpr std::string_view kWorkspace =
    "a workspace token has no reach into accounts, members, invitations, tokens or keys";

void no_workspace(const Principal& caller) {
  if (caller.kind.get<PrincipalKind::Workspace>()) throw AuthError::forbidden(std::string(kWorkspace));
}

void platform_admin_only(const Principal& caller) {
  no_workspace(caller);
  if (!caller.platform_admin) throw AuthError::forbidden("this is for platform admins");
}

bool manager_of(const Principal& caller, const OrgId& org) {
  auto r = caller.role_in(org);
  return r && *r >= Role::Admin;
}

// The highest role the caller may give or take in the org.
Role ceiling(const Principal& caller, const OrgId& org) {
  if (caller.platform_admin) return Role::Owner;
  auto r = caller.role_in(org);
  return r && *r >= Role::Admin ? *r : Role::Member;
}

json membership_json(const OrgId& org, Role role) { return json{{"org", org.str()}, {"role", role::name(role)}}; }

json or_null(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

void may_change_accounts(const Principal& caller) {
  no_workspace(caller);
  if (const auto* t = caller.kind.get<PrincipalKind::ApiToken>()) {
    // A token without scopes is unrestricted.
    if (!t->scopes.empty() && std::find(t->scopes.begin(), t->scopes.end(), "admin") == t->scopes.end()) {
      throw AuthError::forbidden(
          "this token's scopes do not cover changing accounts, tokens or members (it needs admin)");
    }
  }
}

void visible_org(const Principal& caller, const OrgId& org) {
  no_workspace(caller);
  if (caller.role_in(org) || caller.platform_admin) return;
  throw AuthError::not_found(fmt::format("org {}", org.str()));
}

void manage(const Principal& caller, const OrgId& org) {
  visible_org(caller, org);
  if (caller.platform_admin || manager_of(caller, org)) return;
  throw AuthError::forbidden(fmt::format("managing org {} needs owner or admin", org.str()));
}

void check_role_change(const AuthStore& store, const Principal& caller, const OrgId& org, std::int64_t target,
                       Role role) {
  const Role top = ceiling(caller, org);
  std::optional<Role> current;
  for (const auto& m : store.memberships(target)) {
    if (m.org == org) {
      current = m.role;
      break;
    }
  }
  if (top < role || (current && top < *current)) {
    throw AuthError::forbidden(fmt::format("only an owner can change an owner, or make one, in org {}", org.str()));
  }
}

json me(const AuthStore& store, const Principal& caller, const OrgLister& orgs) {
  std::optional<std::vector<OrgId>> visible;
  std::vector<OrgListing::Unanswered> unanswered;
  if (orgs) {
    try {
      OrgListing listed = orgs();
      visible = std::move(listed.orgs);
      unanswered = std::move(listed.unreachable);
    } catch (const kyv_core::error::Error& e) {
      std::string line = fmt::format("kyv serve: whoami: listing orgs: {}; using the identity store's\n", e.message());
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  auto shown = [&](const OrgId& o) {
    return !visible || std::find(visible->begin(), visible->end(), o) != visible->end();
  };
  json memberships = json::array();
  std::vector<OrgId> names;
  for (const auto& [org, role] : caller.memberships) {
    if (!shown(org)) continue;
    memberships.push_back(membership_json(org, role));
    names.push_back(org);
  }
  if (caller.platform_admin) names = visible ? *visible : store.list_orgs();
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  json org_names = json::array();
  for (const auto& o : names) org_names.push_back(o.str());
  json superadmin = nullptr;
  if (const auto* s = caller.kind.get<PrincipalKind::Superadmin>()) {
    superadmin = json{{"account", caller.user.id > 0}, {"source", s->source.label()}, {"via", plain(s->source.to_json())}};
  }
  json out{{"auth", plain(caller.kind.to_json())},   {"memberships", memberships}, {"orgs", org_names},
           {"platform_admin", caller.platform_admin}, {"superadmin", superadmin}, {"user", plain(caller.user.to_json())}};
  // A server is named only to a caller it holds an org of.
  json unreachable = json::array();
  for (const auto& u : unanswered) {
    const bool concerns = std::any_of(u.orgs.begin(), u.orgs.end(), [&](const OrgId& o) {
      return std::binary_search(names.begin(), names.end(), o);
    });
    if (concerns) unreachable.push_back({{"error", u.error}, {"server", u.server}});
  }
  if (!unreachable.empty()) out["unreachable"] = std::move(unreachable);
  return out;
}

json users(const AuthStore& store, const Principal& caller) {
  platform_admin_only(caller);
  json rows = json::array();
  for (const auto& u : store.list_users()) {
    json row = plain(u.to_json());
    json ms = json::array();
    for (const auto& m : store.memberships(u.id)) ms.push_back(membership_json(m.org, m.role));
    row["memberships"] = std::move(ms);
    row["last_active"] = or_null(store.last_active(u.id));
    rows.push_back(std::move(row));
  }
  return json{{"users", rows}};
}

json update_user(AuthStore& store, const Principal& caller, std::int64_t id, const UserChange& change) {
  platform_admin_only(caller);
  may_change_accounts(caller);
  const User target = store.user(id);
  if (target.id == caller.user.id && (change.disabled == true || change.platform_admin == false)) {
    throw AuthError::forbidden(
        "you cannot disable yourself or drop your own platform admin role; ask another platform admin");
  }
  if (!change.disabled && !change.platform_admin) return json{{"user", plain(target.to_json())}};
  // The last-admin count runs inside the store's transaction with the change.
  return json{{"user", plain(store.change_user(id, change.platform_admin, change.disabled).to_json())}};
}

json members(const AuthStore& store, const Principal& caller, const OrgId& org) {
  visible_org(caller, org);
  json rows = json::array();
  for (const auto& [u, role] : store.list_members(org)) {
    rows.push_back(json{{"last_active", or_null(store.last_active(u.id))}, {"role", role::name(role)}, {"user", plain(u.to_json())}});
  }
  return json{{"members", rows}};
}

json set_role(AuthStore& store, const Principal& caller, const OrgId& org, std::int64_t user_id, Role role) {
  manage(caller, org);
  may_change_accounts(caller);
  check_role_change(store, caller, org, user_id, role);
  // People join an org by invitation: only a platform admin adds an account
  // by its id.
  if (!caller.platform_admin && !store.role_of(user_id, org)) {
    throw AuthError::not_found(fmt::format("member {}", user_id));
  }
  store.set_member(org, user_id, role);
  return json{{"role", role::name(role)}, {"user_id", user_id}};
}

void remove_member(AuthStore& store, const Principal& caller, const OrgId& org, std::int64_t user_id) {
  visible_org(caller, org);
  may_change_accounts(caller);
  if (user_id != caller.user.id) {
    manage(caller, org);
    check_role_change(store, caller, org, user_id, Role::Member);
  }
  if (!store.remove_member(org, user_id)) throw AuthError::not_found(fmt::format("member {}", user_id));
}

json invitations(const AuthStore& store, const Principal& caller, const OrgId& org) {
  manage(caller, org);
  json rows = json::array();
  for (const auto& inv : store.list_invitations(org)) rows.push_back(plain(inv.to_json()));
  return json{{"invitations", rows}};
}

json invite(AuthStore& store, const Principal& caller, const OrgId& org, std::string_view email,
            std::optional<Role> role, const std::optional<std::string>& public_url) {
  may_change_accounts(caller);
  const Role r = role.value_or(Role::Member);
  if (!caller.platform_admin) {
    auto mine = caller.role_in(org);
    if (!mine || *mine < Role::Admin) {
      throw AuthError::forbidden(fmt::format("inviting to org {} needs owner or admin", org.str()));
    }
    if (r > *mine) {
      throw AuthError::forbidden(fmt::format("you cannot invite someone as {} in org {}", role::name(r), org.str()));
    }
  }
  // Only after the role checks, so that a non-member learns nothing of
  // which orgs exist. The default org always does.
  if (org != OrgId::default_org()) {
    const auto known = store.list_orgs();
    if (std::find(known.begin(), known.end(), org) == known.end()) {
      throw AuthError::not_found(fmt::format("org {}", org.str()));
    }
  }
  std::optional<std::int64_t> by;
  if (caller.user.id > 0) by = caller.user.id;
  auto made = store.create_invitation(by, org, email, r);
  json link = nullptr;
  if (public_url) {
    std::string_view base = *public_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    link = fmt::format("{}/{}#{}", base, "invite", made.secret);
  }
  return json{{"invitation", plain(made.invitation.to_json())}, {"link", link}, {"token", made.secret}};
}

void revoke_invitation(AuthStore& store, const Principal& caller, const OrgId& org, std::int64_t id) {
  manage(caller, org);
  may_change_accounts(caller);
  if (!store.revoke_invitation(org, id)) throw AuthError::not_found(fmt::format("invitation {}", id));
}

}  // namespace kyv_server::auth::ops

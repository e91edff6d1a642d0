#include "kyv_daemon/authorize.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_daemon/audit.h"
#include "kyv_server/auth/error.h"
#include "kyv_server/auth/ops.h"

namespace kyv_daemon::daemon {

namespace {

using kyv_core::error::Error;
using kyv_server::auth::Principal;
using kyv_server::auth::PrincipalKind;

template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

constexpr std::array<std::string_view, 7> kSuperadminTools = {
    "host_inventory", "host_policy", "host_monitor", "org_nesting",
    "superadmin_list", "superadmin_token_list", "superadmin_token_revoke",
};

constexpr std::array<std::string_view, 20> kAccountTools = {
    "whoami", "member_list", "member_update", "member_remove",
    "invitation_list", "invitation_create", "invitation_revoke", "agent_identity_list",
    "agent_identity_set", "agent_identity_remove", "token_list", "token_create",
    "token_revoke", "ssh_key_list", "ssh_key_add", "ssh_key_remove",
    "session_list", "session_revoke", "user_list", "user_update",
};

constexpr std::array<std::string_view, 17> kPlatformAdminTools = {
    "org_list", "org_create", "org_update", "org_delete",
    "registry_gc", "notification_settings", "audit_verify", "template_catalog_add",
    "template_catalog_remove", "server_status", "server_add", "server_list",
    "server_show", "server_remove", "server_rotate_cert", "server_provision_get",
    "server_upgrade",
};

// Catalogs are the same for every org: listing and reading templates
// needs no role in one.
constexpr std::array<std::string_view, 7> kReadWithoutOrg = {
    "guide", "events", "ingress_status", "stack_list",
    "overview", "template_list", "template_get",
};

constexpr std::array<std::string_view, 2> kReadAlways = {
    "audit_list", "history_query",
};

bool hidden_on_org_paths(std::string_view tool) {
  return in(kSuperadminTools, tool) || in(kPlatformAdminTools, tool) || tool == "user_list" ||
         tool == "user_update";
}

const std::vector<std::string> kNoScopes;

const std::vector<std::string>& scopes_of(const Principal& p) {
  if (const auto* t = p.kind.get<PrincipalKind::ApiToken>()) return t->scopes;
  return kNoScopes;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

bool truthy(const nlohmann::json& v) { return !v.is_null() && !(v.is_boolean() && !v.get<bool>()); }

}  // namespace

bool OrgSet::contains(const OrgId& org) const {
  return every || std::find(orgs.begin(), orgs.end(), org) != orgs.end();
}

std::string identity_name(const Caller& caller) {
  if (const auto* a = caller.get<Caller::Access>()) {
    if (a->identity.common_name) return *a->identity.common_name;
    if (a->identity.email) return *a->identity.email;
    return a->identity.subject;
  }
  return caller.text();
}

OrgId arg_org(const nlohmann::json& args) {
  if (args.is_object()) {
    auto it = args.find("org");
    if (it != args.end() && it->is_string()) return OrgId::parse(it->get<std::string>());
  }
  return OrgId::default_org();
}

nlohmann::json authorize_class(const Caller& caller, std::string_view tool, ToolClass cls, nlohmann::json args,
                               const std::optional<OrgId>& path_org, bool allow_unauthenticated) {
  if (path_org) {
    if (args.is_object()) {
      auto it = args.find("org");
      if (it != args.end() && it->is_string() && it->get<std::string>() != path_org->str()) {
        throw Error::forbidden(
            fmt::format("this endpoint acts in org {}, not {}", path_org->str(), it->get<std::string>()));
      }
    }
    // A call without arguments, or with null, still acts in the path's org.
    if (!args.is_object()) args = nlohmann::json::object();
    args["org"] = path_org->str();
  }

  if (caller.get<Caller::Local>() || caller.get<Caller::Superadmin>()) return args;

  if (in(kSuperadminTools, tool)) {
    throw Error::forbidden(fmt::format(
        "{} is for superadmins (the unix socket, a superadmin token, or a listed tailnet or Access identity)", tool));
  }
  if (caller.get<Caller::Access>()) {
    throw Error::forbidden(fmt::format("{} has no kyv account; ask an org admin to invite you", identity_name(caller)));
  }
  if (caller.get<Caller::Unauthenticated>()) {
    if (allow_unauthenticated) return args;
    throw Error::forbidden("sign in: send an API token as Authorization: Bearer (kyv token create)");
  }

  const auto* pc = caller.get<Caller::Principal>();
  const Principal& p = *pc->principal;

  const auto& scopes = scopes_of(p);
  if (!audit::scope_allows(scopes, tool, cls.read_only)) {
    throw Error::forbidden(fmt::format("this token's scopes ({}) do not cover {}", joined(scopes), tool));
  }

  if (in(kAccountTools, tool)) {
    accounts::authorize(p, tool, cls.read_only);
    if ((tool == "user_list" || tool == "user_update") && !p.platform_admin) {
      throw Error::forbidden(fmt::format("{} is for platform admins", tool));
    }
    if (accounts::names_another_user(tool, args) && !p.platform_admin) {
      throw Error::forbidden(fmt::format("{} on another user's account, or every org's, is for platform admins", tool));
    }
    return args;
  }

  if (in(kPlatformAdminTools, tool) && !p.platform_admin) {
    throw Error::forbidden(fmt::format("{} is for platform admins", tool));
  }

  if (tool == "secret_reencrypt" && !p.platform_admin && args.is_object()) {
    auto it = args.find("all");
    if (it != args.end() && *it == nlohmann::json(true)) {
      throw Error::forbidden("re-encrypting every org is for platform admins");
    }
  }

  if ((!path_org && in(kReadWithoutOrg, tool)) || in(kReadAlways, tool)) return args;

  OrgId org = arg_org(args);
  if (p.platform_admin) return args;
  auto role = p.role_in(org);
  if (!role) throw Error::forbidden(fmt::format("no access to org {}", org.str()));
  if (cls.read_only || p.can_admin_org(org)) return args;
  throw Error::forbidden(fmt::format("{} changes things or reads secrets; a {} in org {} only reads", tool,
                                     kyv_server::auth::role::name(*role), org.str()));
}

nlohmann::json authorize_call(const Caller& caller, const kyv_server::server::mcp::Tool& tool, nlohmann::json args,
                              const std::optional<OrgId>& path_org, bool allow_unauthenticated) {
  ToolClass cls = audit::class_for(tool, args);
  return authorize_class(caller, tool.name, cls, std::move(args), path_org, allow_unauthenticated);
}

bool tool_listed(const Caller& caller, std::string_view tool, const std::optional<OrgId>& path_org) {
  if (!path_org || caller.get<Caller::Local>()) return true;
  return !hidden_on_org_paths(tool);
}

OrgSet visible_orgs(const Caller& caller) {
  const auto* pc = caller.get<Caller::Principal>();
  if (!pc || pc->principal->platform_admin) return OrgSet::all();
  OrgSet out;
  for (const auto& [org, role] : pc->principal->memberships) out.orgs.push_back(org);
  return out;
}

OrgSet read_orgs(const Caller& caller, const std::optional<std::string>& org_arg) {
  OrgSet visible = visible_orgs(caller);
  if (!org_arg) return visible;
  OrgId org = OrgId::parse(*org_arg);
  if (visible.contains(org)) return OrgSet{false, {org}};
  return OrgSet{};
}

OrgSet read_orgs(const Caller& caller, const nlohmann::json& args) {
  if (!args.is_object()) return visible_orgs(caller);
  auto it = args.find("org");
  if (it == args.end() || !it->is_string()) return visible_orgs(caller);
  return read_orgs(caller, std::optional<std::string>(it->get<std::string>()));
}

OrgId arg_org(const std::optional<std::string>& org) {
  return org ? OrgId::parse(*org) : OrgId::default_org();
}

bool event_visible(const OrgSet& visible, std::string_view stack_key) {
  if (visible.every) return true;
  std::size_t slash = stack_key.find('/');
  std::string_view org = slash == std::string_view::npos ? std::string_view("default") : stack_key.substr(0, slash);
  return std::any_of(visible.orgs.begin(), visible.orgs.end(), [&](const OrgId& o) { return o.str() == org; });
}

namespace accounts {

void authorize(const Principal& principal, std::string_view tool, bool read_only) {
  if (principal.kind.get<PrincipalKind::Workspace>() && tool != "whoami") {
    throw Error::forbidden("a workspace token has no reach into accounts, members, invitations, tokens or keys");
  }
  if (read_only) return;
  try {
    kyv_server::auth::ops::may_change_accounts(principal);
  } catch (const kyv_server::auth::AuthError& e) {
    throw Error::forbidden(e.message());
  }
}

bool names_another_user(std::string_view tool, const nlohmann::json& args) {
  const char* key = tool == "token_list"                               ? "all_orgs"
                    : (tool == "ssh_key_list" || tool == "ssh_key_remove") ? "user"
                                                                          : nullptr;
  if (!key || !args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && truthy(*it);
}

}  // namespace accounts

}  // namespace kyv_daemon::daemon

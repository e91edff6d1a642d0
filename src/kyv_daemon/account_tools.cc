#include "kyv_daemon/account_tools.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org/json.h"
#include "kyv_core/record.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/orgs.h"
#include "kyv_daemon/registry.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/auth/bodies.h"
#include "kyv_server/auth/error.h"
#include "kyv_server/auth/ops.h"

namespace kyv_daemon::daemon::accounts {

namespace {

namespace ops = kyv_server::auth::ops;
namespace rec = kyv_core::record;
namespace mcp = kyv_server::server::mcp;
using kyv_core::error::Error;
using kyv_server::auth::AuthError;
using kyv_server::auth::AuthStore;
using kyv_server::auth::Principal;
using kyv_server::auth::Role;
using nlohmann::json;
using rec::field;

// The argument records, one per shape; each refuses keys it does not name.
struct OrgArgs {
  std::optional<OrgId> org;
  static const rec::Table<OrgArgs>& table() {
    static const rec::Table<OrgArgs> t("OrgArgs", {field("org", &OrgArgs::org)});
    return t;
  }
};

struct IdArgs {
  std::int64_t id = 0;
  std::optional<OrgId> org;
  static const rec::Table<IdArgs>& table() {
    static const rec::Table<IdArgs> t("IdArgs", {field("id", &IdArgs::id).require(), field("org", &IdArgs::org)});
    return t;
  }
};

struct UserUpdateArgs {
  std::int64_t id = 0;
  std::optional<bool> disabled;
  std::optional<bool> platform_admin;
  std::optional<OrgId> org;
  static const rec::Table<UserUpdateArgs>& table() {
    static const rec::Table<UserUpdateArgs> t(
        "UserUpdateArgs", {field("id", &UserUpdateArgs::id).require(), field("disabled", &UserUpdateArgs::disabled),
                           field("platform_admin", &UserUpdateArgs::platform_admin),
                           field("org", &UserUpdateArgs::org)});
    return t;
  }
};

struct MemberUpdateArgs {
  std::int64_t user_id = 0;
  Role role = Role::Viewer;
  std::optional<OrgId> org;
  static const rec::Table<MemberUpdateArgs>& table() {
    static const rec::Table<MemberUpdateArgs> t(
        "MemberUpdateArgs", {field("user_id", &MemberUpdateArgs::user_id).require(),
                             field("role", &MemberUpdateArgs::role).require(), field("org", &MemberUpdateArgs::org)});
    return t;
  }
};

struct MemberRemoveArgs {
  std::int64_t user_id = 0;
  std::optional<OrgId> org;
  static const rec::Table<MemberRemoveArgs>& table() {
    static const rec::Table<MemberRemoveArgs> t(
        "MemberRemoveArgs",
        {field("user_id", &MemberRemoveArgs::user_id).require(), field("org", &MemberRemoveArgs::org)});
    return t;
  }
};

struct InviteArgs {
  std::string email;
  std::optional<Role> role;
  std::optional<OrgId> org;
  static const rec::Table<InviteArgs>& table() {
    static const rec::Table<InviteArgs> t("InviteArgs", {field("email", &InviteArgs::email).require(),
                                                         field("role", &InviteArgs::role),
                                                         field("org", &InviteArgs::org)});
    return t;
  }
};

struct TokenListArgs {
  bool org_wide = false;
  bool all_orgs = false;
  std::optional<OrgId> org;
  static const rec::Table<TokenListArgs>& table() {
    static const rec::Table<TokenListArgs> t("TokenListArgs", {field("org_wide", &TokenListArgs::org_wide),
                                                               field("all_orgs", &TokenListArgs::all_orgs),
                                                               field("org", &TokenListArgs::org)});
    return t;
  }
};

struct TokenCreateArgs {
  std::string name;
  std::optional<std::string> expires;
  std::vector<std::string> scopes;
  bool superadmin = false;
  std::optional<OrgId> org;
  static const rec::Table<TokenCreateArgs>& table() {
    static const rec::Table<TokenCreateArgs> t(
        "TokenCreateArgs",
        {field("name", &TokenCreateArgs::name).require(), field("expires", &TokenCreateArgs::expires),
         field("scopes", &TokenCreateArgs::scopes), field("superadmin", &TokenCreateArgs::superadmin),
         field("org", &TokenCreateArgs::org)});
    return t;
  }
};

struct SshListArgs {
  std::optional<std::int64_t> user;
  std::optional<OrgId> org;
  static const rec::Table<SshListArgs>& table() {
    static const rec::Table<SshListArgs> t("SshListArgs",
                                           {field("user", &SshListArgs::user), field("org", &SshListArgs::org)});
    return t;
  }
};

struct SshAddArgs {
  std::string public_key;
  std::optional<std::string> name;
  std::optional<OrgId> org;
  static const rec::Table<SshAddArgs>& table() {
    static const rec::Table<SshAddArgs> t("SshAddArgs", {field("public_key", &SshAddArgs::public_key).require(),
                                                         field("name", &SshAddArgs::name),
                                                         field("org", &SshAddArgs::org)});
    return t;
  }
};

struct SshRemoveArgs {
  std::int64_t id = 0;
  std::optional<std::int64_t> user;
  std::optional<OrgId> org;
  static const rec::Table<SshRemoveArgs>& table() {
    static const rec::Table<SshRemoveArgs> t("SshRemoveArgs", {field("id", &SshRemoveArgs::id).require(),
                                                               field("user", &SshRemoveArgs::user),
                                                               field("org", &SshRemoveArgs::org)});
    return t;
  }
};

OrgId org_or_default(const std::optional<OrgId>& org) { return org ? *org : OrgId::default_org(); }

// The host's orgs and the fleet's as `me` lists them; a failure is the
// program's error, which `me` reports before it falls back on the store's.
ops::OrgLister lister(const Daemon& d) { return orgs::org_lister(orgs::existing_fn(d.client, d.servers)); }

using Run = std::function<json(const Daemon&, AuthStore&, const Principal&, json)>;

enum class Kind { ReadOnly, Changing, Destructive };

struct Spec {
  const char* name;
  const char* title;
  Kind kind;
  const char* description;
  json properties;
  std::vector<std::string> required;
  Run run;
};

json id_prop(const char* what) { return {{"type", "integer"}, {"description", what}}; }
json bool_prop(const char* what) { return {{"type", "boolean"}, {"description", what}}; }
json str_prop(const char* what) { return {{"type", "string"}, {"description", what}}; }
json role_prop(const char* what) {
  return {{"type", "string"}, {"enum", {"viewer", "member", "admin", "owner"}}, {"description", what}};
}

std::vector<Spec> identity_specs() {
  std::vector<Spec> v;
  v.push_back({"whoami", "Who am I", Kind::ReadOnly,
               "Who this caller is: the account, platform admin or not, org memberships with roles, the orgs one can "
               "see, how the call was authenticated and, for a superadmin, its source.",
               json::object(), {}, [](const Daemon& d, AuthStore& s, const Principal& p, json a) {
                 (void)args<OrgArgs>(std::move(a));
                 return ops::me(s, p, lister(d));
               }});
  v.push_back({"user_list", "Users", Kind::ReadOnly, "Every user with memberships and last activity. Platform admins only.",
               json::object(), {}, [](const Daemon&, AuthStore& s, const Principal& p, json a) {
                 (void)args<OrgArgs>(std::move(a));
                 return ops::users(s, p);
               }});
  v.push_back({"user_update", "Update a user", Kind::Changing,
               "Disable or enable a user, grant or drop platform admin. The last enabled platform admin stays. "
               "Platform admins only.",
               {{"id", id_prop("The user's id.")},
                {"disabled", bool_prop("Disable (true) or enable (false) the account.")},
                {"platform_admin", bool_prop("Grant (true) or drop (false) platform admin.")}},
               {"id"}, [](const Daemon&, AuthStore& s, const Principal& p, json a) {
                 auto r = args<UserUpdateArgs>(std::move(a));
                 return ops::update_user(s, p, r.id, ops::UserChange{r.disabled, r.platform_admin});
               }});
  v.push_back({"member_list", "Org members", Kind::ReadOnly, "The org's members with their roles and last activity.",
               json::object(), {}, [](const Daemon&, AuthStore& s, const Principal& p, json a) {
                 return ops::members(s, p, org_or_default(args<OrgArgs>(std::move(a)).org));
               }});
  v.push_back({"member_update", "Change a member's role", Kind::Changing,
               "Set a member's role in the org (viewer, member, admin, owner); only an owner makes or changes an owner. "
               "People join by invitation (invitation_create).",
               {{"user_id", id_prop("The member's user id.")}, {"role", role_prop("The new role.")}},
               {"user_id", "role"}, [](const Daemon&, AuthStore& s, const Principal& p, json a) {
                 auto r = args<MemberUpdateArgs>(std::move(a));
                 return ops::set_role(s, p, org_or_default(r.org), r.user_id, r.role);
               }});
  v.push_back({"member_remove", "Remove a member", Kind::Destructive,
               "Remove a member from the org (or leave it, with one's own user id). The last owner stays.",
               {{"user_id", id_prop("The member's user id.")}}, {"user_id"},
               [](const Daemon&, AuthStore& s, const Principal& p, json a) {
                 auto r = args<MemberRemoveArgs>(std::move(a));
                 const OrgId org = org_or_default(r.org);
                 ops::remove_member(s, p, org, r.user_id);
                 return json{{"org", org.str()}, {"removed", true}, {"user_id", r.user_id}};
               }});
  v.push_back({"invitation_list", "Invitations", Kind::ReadOnly, "The org's open invitations. Org owners and admins.",
               json::object(), {}, [](const Daemon&, AuthStore& s, const Principal& p, json a) {
                 return ops::invitations(s, p, org_or_default(args<OrgArgs>(std::move(a)).org));
               }});
  v.push_back({"invitation_create", "Invite someone", Kind::Changing,
               "Invite an e-mail address to the org with a role (default member). The answer holds the token, shown "
               "once, and the link to hand over when the daemon has a public URL.",
               {{"email", str_prop("The invitee's e-mail address.")}, {"role", role_prop("The role (default member).")}},
               {"email"}, [](const Daemon& d, AuthStore& s, const Principal& p, json a) {
                 auto r = args<InviteArgs>(std::move(a));
                 return ops::invite(s, p, org_or_default(r.org), r.email, r.role, d.public_url);
               }});
  v.push_back({"invitation_revoke", "Revoke an invitation", Kind::Destructive,
               "Revoke an open invitation of the org by its id.", {{"id", id_prop("The invitation's id.")}}, {"id"},
               [](const Daemon&, AuthStore& s, const Principal& p, json a) {
                 auto r = args<IdArgs>(std::move(a));
                 const OrgId org = org_or_default(r.org);
                 ops::revoke_invitation(s, p, org, r.id);
                 return json{{"id", r.id}, {"org", org.str()}, {"revoked", true}};
               }});
  v.push_back({"agent_identity_list", "Agent identities", Kind::ReadOnly,
               "The org's agent identities (tailnet logins or tags, Cloudflare Access identities mapped to a role) and "
               "the ways this daemon can receive them.",
               json::object(), {}, [](const Daemon& d, AuthStore& s, const Principal& p, json a) {
                 return ops::agent_identities(s, p, org_or_default(args<OrgArgs>(std::move(a)).org), d.agent_ways);
               }});
  v.push_back({"agent_identity_set", "Map an agent identity", Kind::Changing,
               "Map a tailnet login or tag, or a Cloudflare Access identity, to a role in the org (added, or updated "
               "when it exists). Not above one's own role.",
               {{"kind", {{"type", "string"}, {"enum", {"tailnet", "access"}}, {"description", "Which edge vouches."}}},
                {"subject", str_prop("The tailnet login or tag, or the Access e-mail or service token id.")},
                {"role", role_prop("The role it gets.")},
                {"note", str_prop("Free text shown beside it.")}},
               {"kind", "subject", "role"}, [](const Daemon&, AuthStore& s, const Principal& p, json a) {
                 const OrgId org = arg_org(a);
                 auto r = args<ops::NewAgentIdentity>(std::move(a));
                 return ops::set_agent_identity(s, p, org, r);
               }});
  v.push_back({"agent_identity_remove", "Remove an agent identity", Kind::Destructive,
               "Remove one of the org's agent identities by its id.", {{"id", id_prop("The identity's id.")}}, {"id"},
               [](const Daemon&, AuthStore& s, const Principal& p, json a) {
                 auto r = args<IdArgs>(std::move(a));
                 const OrgId org = org_or_default(r.org);
                 ops::remove_agent_identity(s, p, org, r.id);
                 return json{{"id", r.id}, {"org", org.str()}, {"removed", true}};
               }});
  return v;
}

std::vector<Spec> credential_specs() {
  std::vector<Spec> v;
  v.push_back({"token_list", "API tokens", Kind::ReadOnly,
               "One's own API tokens (narrowed to org when given; never the secrets). org_wide: every token of the org "
               "(owners and admins); all_orgs: every token there is (platform admins).",
               {{"org_wide", bool_prop("The org's tokens, whoever owns them.")},
                {"all_orgs", bool_prop("Every token of every org (platform admins).")}},
               {}, [](const Daemon&, AuthStore& s, const Principal& p, json a) {
                 auto r = args<TokenListArgs>(std::move(a));
                 if (r.all_orgs) return ops::all_tokens(s, p);
                 if (r.org_wide) return ops::org_tokens(s, p, org_or_default(r.org));
                 return ops::tokens(s, p, r.org);
               }});
  v.push_back({"token_create", "Create an API token", Kind::Changing,
               "Mint an API token for one's own account, acting in org (without org: platform-wide, platform admins "
               "only). The secret is in the answer once. Scopes: read, deploy, admin, tool:GLOB. Tokens do not mint "
               "tokens: call this from a signed-in session.",
               {{"name", str_prop("The token's name.")},
                {"expires", str_prop("Lifetime, e.g. 30d or 12h (default: never).")},
                {"scopes", {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "Token scopes."}}},
                {"superadmin", bool_prop("Superadmin tokens are minted on the host only.")}},
               {"name"}, [](const Daemon&, AuthStore& s, const Principal& p, json a) {
                 auto r = args<TokenCreateArgs>(std::move(a));
                 return ops::create_token(s, p, ops::NewToken{r.name, r.org, r.expires, r.scopes, r.superadmin});
               }});
  v.push_back({"token_revoke", "Revoke an API token", Kind::Destructive,
               "Revoke an API token by its id: one's own, or one of an org one manages.",
               {{"id", id_prop("The token's id.")}}, {"id"}, [](const Daemon&, AuthStore& s, const Principal& p, json a) {
                 auto r = args<IdArgs>(std::move(a));
                 ops::revoke_token(s, p, r.id);
                 return json{{"id", r.id}, {"revoked", true}};
               }});
  v.push_back({"ssh_key_list", "SSH keys", Kind::ReadOnly,
               "One's own SSH public keys with their fingerprints, or another user's (user, platform admins).",
               {{"user", id_prop("Another user's id (platform admins).")}}, {},
               [](const Daemon&, AuthStore& s, const Principal& p, json a) {
                 auto r = args<SshListArgs>(std::move(a));
                 if (r.user) return ops::user_ssh_keys(s, p, *r.user);
                 return ops::ssh_keys(s, p);
               }});
  v.push_back({"ssh_key_add", "Add an SSH key", Kind::Changing,
               "Add an OpenSSH public key line (ssh-ed25519, ecdsa, rsa) to one's own account.",
               {{"public_key", str_prop("One OpenSSH public key line.")}, {"name", str_prop("A name for it.")}},
               {"public_key"}, [](const Daemon&, AuthStore& s, const Principal& p, json a) {
                 auto r = args<SshAddArgs>(std::move(a));
                 return ops::add_ssh_key(s, p, r.public_key, r.name);
               }});
  v.push_back({"ssh_key_remove", "Remove an SSH key", Kind::Destructive,
               "Remove one of one's own SSH keys by its id, or another user's (user, platform admins).",
               {{"id", id_prop("The key's id.")}, {"user", id_prop("Another user's id (platform admins).")}}, {"id"},
               [](const Daemon&, AuthStore& s, const Principal& p, json a) {
                 auto r = args<SshRemoveArgs>(std::move(a));
                 if (r.user) {
                   ops::delete_user_ssh_key(s, p, *r.user, r.id);
                   return json{{"id", r.id}, {"removed", true}, {"user", *r.user}};
                 }
                 ops::may_change_accounts(p);
                 if (!s.delete_ssh_key(p.user.id, r.id)) throw AuthError::not_found(fmt::format("SSH key {}", r.id));
                 return json{{"id", r.id}, {"removed", true}};
               }});
  v.push_back({"session_list", "Sessions", Kind::ReadOnly,
               "One's own live browser sessions: when and from where they started, when last seen.", json::object(), {},
               [](const Daemon&, AuthStore& s, const Principal& p, json a) {
                 (void)args<OrgArgs>(std::move(a));
                 return ops::sessions(s, p);
               }});
  v.push_back({"session_revoke", "End a session", Kind::Destructive,
               "End one of one's own browser sessions by its id; it is signed out at once.",
               {{"id", id_prop("The session's id.")}}, {"id"}, [](const Daemon&, AuthStore& s, const Principal& p, json a) {
                 auto r = args<IdArgs>(std::move(a));
                 ops::may_change_accounts(p);
                 if (!s.revoke_session(p.user.id, r.id)) throw AuthError::not_found(fmt::format("session {}", r.id));
                 return json{{"id", r.id}, {"revoked", true}};
               }});
  return v;
}

const std::vector<Spec>& specs() {
  static const std::vector<Spec> all = [] {
    std::vector<Spec> v = identity_specs();
    for (auto& s : credential_specs()) v.push_back(std::move(s));
    return v;
  }();
  return all;
}

const Spec* find(std::string_view name) {
  for (const auto& s : specs()) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

json run(const Daemon& d, const Spec& spec, json a, const Caller& caller) {
  const Principal p = acting_principal(caller);
  if (!d.auth) throw Error::invalid("the identity store is not open");
  return kyv_server::auth::auth_call([&] { return spec.run(d, *d.auth, p, std::move(a)); });
}

}  // namespace

Principal acting_principal(const Caller& caller) {
  if (const auto* p = caller.get<Caller::Principal>()) return *p->principal;
  if (const auto* s = caller.get<Caller::Superadmin>()) return s->superadmin->principal;
  if (caller.get<Caller::Local>()) {
    // The host's own user: every org, but no account, so tokens and SSH keys
    // stay host commands.
    Principal p = Principal::agent(caller.text(), {});
    p.platform_admin = true;
    p.user.platform_admin = true;
    return p;
  }
  if (caller.get<Caller::Access>()) {
    throw Error::forbidden(fmt::format("{} has no kyv account; ask an org admin to invite you", identity_name(caller)));
  }
  throw Error::forbidden("sign in: send an API token as Authorization: Bearer (kyv token create)");
}

json call(const Daemon& d, std::string_view tool, json a, const Caller& caller) {
  const Spec* spec = find(tool);
  if (!spec) throw Error::not_found(fmt::format("tool {}", tool));
  return run(d, *spec, std::move(a), caller);
}

void register_tools(mcp::Registry& r, const std::shared_ptr<const Daemon>& d) {
  const tools::Ann ann = tools::Ann::standard();
  for (const auto& spec : specs()) {
    const json& annotations = spec.kind == Kind::ReadOnly   ? ann.read_only
                              : spec.kind == Kind::Changing ? ann.changing
                                                            : ann.destructive;
    const Spec* s = &spec;
    r.register_tool(mcp::Tool::make(spec.name, spec.description, obj(spec.properties, spec.required),
                                    [d, s](json a, const Caller& caller) { return run(*d, *s, std::move(a), caller); })
                        .with_title(spec.title)
                        .with_annotations(annotations));
  }
}

}  // namespace kyv_daemon::daemon::accounts

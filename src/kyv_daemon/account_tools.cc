#include "kyv_daemon/account_tools.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/record.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/orgs.h"
#include "kyv_daemon/registry.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/auth/bodies.h"
#include "kyv_server/auth/error.h"
#include "kyv_server/auth/ops.h"

namespace kyv_daemon::daemon::accounts {

namespace ops = kyv_server::auth::ops;
namespace rec = kyv_core::record;
namespace mcp = kyv_server::server::mcp;
using kyv_core::error::Error;
using kyv_server::auth::AuthError;
using kyv_server::auth::AuthStore;
using kyv_server::auth::Principal;
using nlohmann::json;
using rec::field;

const rec::Table<UserUpdateArgs>& UserUpdateArgs::table() {
  static const rec::Table<UserUpdateArgs> t(
      "UserUpdateArgs",
      {field("id", &UserUpdateArgs::id).require().describe("The user's id."),
       field("disabled", &UserUpdateArgs::disabled).describe("Disable (true) or enable (false) the account."),
       field("platform_admin", &UserUpdateArgs::platform_admin).describe("Grant (true) or drop (false) platform admin."),
       field("org", &UserUpdateArgs::org)});
  return t;
}

const rec::Table<MemberUpdateArgs>& MemberUpdateArgs::table() {
  static const rec::Table<MemberUpdateArgs> t(
      "MemberUpdateArgs", {field("user_id", &MemberUpdateArgs::user_id).require().describe("The member's user id."),
                           field("role", &MemberUpdateArgs::role).require().describe("The new role."),
                           field("org", &MemberUpdateArgs::org)});
  return t;
}

const rec::Table<MemberRemoveArgs>& MemberRemoveArgs::table() {
  static const rec::Table<MemberRemoveArgs> t(
      "MemberRemoveArgs", {field("user_id", &MemberRemoveArgs::user_id).require().describe("The member's user id."),
                           field("org", &MemberRemoveArgs::org)});
  return t;
}

const rec::Table<InviteArgs>& InviteArgs::table() {
  static const rec::Table<InviteArgs> t(
      "InviteArgs", {field("email", &InviteArgs::email).require().describe("The invitee's e-mail address."),
                     field("role", &InviteArgs::role).describe("The role (default member)."),
                     field("org", &InviteArgs::org)});
  return t;
}

const rec::Table<AgentIdentitySetArgs>& AgentIdentitySetArgs::table() {
  static const rec::Table<AgentIdentitySetArgs> t(
      "AgentIdentitySetArgs",
      {field("kind", &AgentIdentitySetArgs::kind).require().describe("Which edge vouches."),
       field("subject", &AgentIdentitySetArgs::subject)
           .require()
           .describe("The tailnet login or tag, or the Access e-mail or service token id."),
       field("role", &AgentIdentitySetArgs::role).require().describe("The role it gets."),
       field("note", &AgentIdentitySetArgs::note).describe("Free text shown beside it."),
       field("org", &AgentIdentitySetArgs::org)});
  return t;
}

const rec::Table<TokenListArgs>& TokenListArgs::table() {
  static const rec::Table<TokenListArgs> t(
      "TokenListArgs",
      {field("org_wide", &TokenListArgs::org_wide).describe("The org's tokens, whoever owns them."),
       field("all_orgs", &TokenListArgs::all_orgs).describe("Every token of every org (platform admins)."),
       field("org", &TokenListArgs::org)});
  return t;
}

const rec::Table<TokenCreateArgs>& TokenCreateArgs::table() {
  static const rec::Table<TokenCreateArgs> t(
      "TokenCreateArgs",
      {field("name", &TokenCreateArgs::name).require().describe("The token's name."),
       field("expires", &TokenCreateArgs::expires).describe("Lifetime, e.g. 30d or 12h (default: never)."),
       field("scopes", &TokenCreateArgs::scopes).describe("Token scopes."),
       field("superadmin", &TokenCreateArgs::superadmin).describe("Superadmin tokens are minted on the host only."),
       field("org", &TokenCreateArgs::org)});
  return t;
}

const rec::Table<SshKeyListArgs>& SshKeyListArgs::table() {
  static const rec::Table<SshKeyListArgs> t(
      "SshKeyListArgs", {field("user", &SshKeyListArgs::user).describe("Another user's id (platform admins)."),
                         field("org", &SshKeyListArgs::org)});
  return t;
}

const rec::Table<SshKeyAddArgs>& SshKeyAddArgs::table() {
  static const rec::Table<SshKeyAddArgs> t(
      "SshKeyAddArgs", {field("public_key", &SshKeyAddArgs::public_key).require().describe("One OpenSSH public key line."),
                        field("name", &SshKeyAddArgs::name).describe("A name for it."),
                        field("org", &SshKeyAddArgs::org)});
  return t;
}

const rec::Table<SshKeyRemoveArgs>& SshKeyRemoveArgs::table() {
  static const rec::Table<SshKeyRemoveArgs> t(
      "SshKeyRemoveArgs", {field("id", &SshKeyRemoveArgs::id).require().describe("The key's id."),
                           field("user", &SshKeyRemoveArgs::user).describe("Another user's id (platform admins)."),
                           field("org", &SshKeyRemoveArgs::org)});
  return t;
}

namespace {

// The org a token is narrowed to, when one is given.
std::optional<OrgId> org_given(const std::optional<std::string>& org) {
  if (!org) return std::nullopt;
  return OrgId::parse(*org);
}

// The host's orgs and the fleet's as `me` lists them; a failure is the
// program's error, which `me` reports before it falls back on the store's.
ops::OrgLister lister(const Daemon& d) { return orgs::org_lister(orgs::existing_fn(d.client, d.servers)); }

using DaemonRef = std::shared_ptr<const Daemon>;

// An account tool: its handler runs for the acting principal over the
// identity store, the store's refusals as the program's error.
template <class A, class F>
void add(mcp::Registry& r, const DaemonRef& d, ToolName<A> tool, const ToolText& text, F run) {
  add_tool(r, tool, text, [d, run = std::move(run)](A a, const Caller& caller) -> json {
    const Principal p = acting_principal(caller);
    if (!d->auth) throw Error::invalid("the identity store is not open");
    return kyv_server::auth::auth_call([&] { return run(*d, *d->auth, p, a); });
  });
}

void identity_tools(mcp::Registry& r, const DaemonRef& d) {
  add(r, d, kWhoami,
      {"Who am I",
       "Who this caller is: the account, platform admin or not, org memberships with roles, the orgs one can see, how "
       "the call was authenticated and, for a superadmin, its source.",
       Hints::read()},
      [](const Daemon& d, AuthStore& s, const Principal& p, const OrgArgs&) { return ops::me(s, p, lister(d)); });
  add(r, d, kUserList,
      {"Users", "Every user with memberships and last activity. Platform admins only.", Hints::read()},
      [](const Daemon&, AuthStore& s, const Principal& p, const OrgArgs&) { return ops::users(s, p); });
  add(r, d, kUserUpdate,
      {"Update a user",
       "Disable or enable a user, grant or drop platform admin. The last enabled platform admin stays. Platform admins "
       "only.",
       Hints::write()},
      [](const Daemon&, AuthStore& s, const Principal& p, const UserUpdateArgs& a) {
        return ops::update_user(s, p, a.id, ops::UserChange{a.disabled, a.platform_admin});
      });
  add(r, d, kMemberList, {"Org members", "The org's members with their roles and last activity.", Hints::read()},
      [](const Daemon&, AuthStore& s, const Principal& p, const OrgArgs& a) {
        return ops::members(s, p, arg_org(a.org));
      });
  add(r, d, kMemberUpdate,
      {"Change a member's role",
       "Set a member's role in the org (viewer, member, admin, owner); only an owner makes or changes an owner. People "
       "join by invitation (invitation_create).",
       Hints::write()},
      [](const Daemon&, AuthStore& s, const Principal& p, const MemberUpdateArgs& a) {
        return ops::set_role(s, p, arg_org(a.org), a.user_id, a.role);
      });
  add(r, d, kMemberRemove,
      {"Remove a member", "Remove a member from the org (or leave it, with one's own user id). The last owner stays.",
       Hints::destructive()},
      [](const Daemon&, AuthStore& s, const Principal& p, const MemberRemoveArgs& a) {
        const OrgId org = arg_org(a.org);
        ops::remove_member(s, p, org, a.user_id);
        return json{{"org", org.str()}, {"removed", true}, {"user_id", a.user_id}};
      });
  add(r, d, kInvitationList, {"Invitations", "The org's open invitations. Org owners and admins.", Hints::read()},
      [](const Daemon&, AuthStore& s, const Principal& p, const OrgArgs& a) {
        return ops::invitations(s, p, arg_org(a.org));
      });
  add(r, d, kInvitationCreate,
      {"Invite someone",
       "Invite an e-mail address to the org with a role (default member). The answer holds the token, shown once, and "
       "the link to hand over when the daemon has a public URL.",
       Hints::write()},
      [](const Daemon& d, AuthStore& s, const Principal& p, const InviteArgs& a) {
        return ops::invite(s, p, arg_org(a.org), a.email, a.role, d.public_url);
      });
  add(r, d, kInvitationRevoke,
      {"Revoke an invitation", "Revoke an open invitation of the org by its id.", Hints::destructive()},
      [](const Daemon&, AuthStore& s, const Principal& p, const IdArgs<kInvitationId>& a) {
        const OrgId org = arg_org(a.org);
        ops::revoke_invitation(s, p, org, a.id);
        return json{{"id", a.id}, {"org", org.str()}, {"revoked", true}};
      });
  add(r, d, kAgentIdentityList,
      {"Agent identities",
       "The org's agent identities (tailnet logins or tags, Cloudflare Access identities mapped to a role) and the "
       "ways this daemon can receive them.",
       Hints::read()},
      [](const Daemon& d, AuthStore& s, const Principal& p, const OrgArgs& a) {
        return ops::agent_identities(s, p, arg_org(a.org), d.agent_ways);
      });
  add(r, d, kAgentIdentitySet,
      {"Map an agent identity",
       "Map a tailnet login or tag, or a Cloudflare Access identity, to a role in the org (added, or updated when it "
       "exists). Not above one's own role.",
       Hints::write()},
      [](const Daemon&, AuthStore& s, const Principal& p, const AgentIdentitySetArgs& a) {
        return ops::set_agent_identity(s, p, arg_org(a.org),
                                       ops::NewAgentIdentity{a.kind, a.subject, a.role, a.note, a.org});
      });
  add(r, d, kAgentIdentityRemove,
      {"Remove an agent identity", "Remove one of the org's agent identities by its id.", Hints::destructive()},
      [](const Daemon&, AuthStore& s, const Principal& p, const IdArgs<kIdentityId>& a) {
        const OrgId org = arg_org(a.org);
        ops::remove_agent_identity(s, p, org, a.id);
        return json{{"id", a.id}, {"org", org.str()}, {"removed", true}};
      });
}

void credential_tools(mcp::Registry& r, const DaemonRef& d) {
  add(r, d, kTokenList,
      {"API tokens",
       "One's own API tokens (narrowed to org when given; never the secrets). org_wide: every token of the org (owners "
       "and admins); all_orgs: every token there is (platform admins).",
       Hints::read()},
      [](const Daemon&, AuthStore& s, const Principal& p, const TokenListArgs& a) {
        if (a.all_orgs) return ops::all_tokens(s, p);
        if (a.org_wide) return ops::org_tokens(s, p, arg_org(a.org));
        return ops::tokens(s, p, org_given(a.org));
      });
  add(r, d, kTokenCreate,
      {"Create an API token",
       "Mint an API token for one's own account, acting in org (without org: platform-wide, platform admins only). The "
       "secret is in the answer once. Scopes: read, deploy, admin, tool:GLOB. Tokens do not mint tokens: call this "
       "from a signed-in session.",
       Hints::write()},
      [](const Daemon&, AuthStore& s, const Principal& p, const TokenCreateArgs& a) {
        return ops::create_token(s, p, ops::NewToken{a.name, org_given(a.org), a.expires, a.scopes, a.superadmin});
      });
  add(r, d, kTokenRevoke,
      {"Revoke an API token", "Revoke an API token by its id: one's own, or one of an org one manages.",
       Hints::destructive()},
      [](const Daemon&, AuthStore& s, const Principal& p, const IdArgs<kTokenId>& a) {
        ops::revoke_token(s, p, a.id);
        return json{{"id", a.id}, {"revoked", true}};
      });
  add(r, d, kSshKeyList,
      {"SSH keys", "One's own SSH public keys with their fingerprints, or another user's (user, platform admins).",
       Hints::read()},
      [](const Daemon&, AuthStore& s, const Principal& p, const SshKeyListArgs& a) {
        if (a.user) return ops::user_ssh_keys(s, p, *a.user);
        return ops::ssh_keys(s, p);
      });
  add(r, d, kSshKeyAdd,
      {"Add an SSH key", "Add an OpenSSH public key line (ssh-ed25519, ecdsa, rsa) to one's own account.",
       Hints::write()},
      [](const Daemon&, AuthStore& s, const Principal& p, const SshKeyAddArgs& a) {
        return ops::add_ssh_key(s, p, a.public_key, a.name);
      });
  add(r, d, kSshKeyRemove,
      {"Remove an SSH key", "Remove one of one's own SSH keys by its id, or another user's (user, platform admins).",
       Hints::destructive()},
      [](const Daemon&, AuthStore& s, const Principal& p, const SshKeyRemoveArgs& a) {
        if (a.user) {
          ops::delete_user_ssh_key(s, p, *a.user, a.id);
          return json{{"id", a.id}, {"removed", true}, {"user", *a.user}};
        }
        ops::may_change_accounts(p);
        if (!s.delete_ssh_key(p.user.id, a.id)) throw AuthError::not_found(fmt::format("SSH key {}", a.id));
        return json{{"id", a.id}, {"removed", true}};
      });
  add(r, d, kSessionList,
      {"Sessions", "One's own live browser sessions: when and from where they started, when last seen.",
       Hints::read()},
      [](const Daemon&, AuthStore& s, const Principal& p, const OrgArgs&) { return ops::sessions(s, p); });
  add(r, d, kSessionRevoke,
      {"End a session", "End one of one's own browser sessions by its id; it is signed out at once.",
       Hints::destructive()},
      [](const Daemon&, AuthStore& s, const Principal& p, const IdArgs<kSessionId>& a) {
        ops::may_change_accounts(p);
        if (!s.revoke_session(p.user.id, a.id)) throw AuthError::not_found(fmt::format("session {}", a.id));
        return json{{"id", a.id}, {"revoked", true}};
      });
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

void register_tools(mcp::Registry& r, const std::shared_ptr<const Daemon>& d) {
  identity_tools(r, d);
  credential_tools(r, d);
}

}  // namespace kyv_daemon::daemon::accounts

// The account tools: who one is, users, org members, invitations, agent
// identities, API tokens, SSH keys and sessions, over the same account
// operations as the accounts API, so both surfaces give one answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kyv_core/record.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/auth/bodies.h"
#include "kyv_server/auth/principal.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::accounts {

// The tools' arguments.

// An id and the org; `Description` is the id's description.
template <const char* Description>
struct IdArgs {
  std::int64_t id = 0;
  std::optional<std::string> org{};
  static const kyv_core::record::Table<IdArgs>& table() {
    namespace rec = kyv_core::record;
    static const rec::Table<IdArgs> t("IdArgs", [] {
      auto id = rec::field("id", &IdArgs::id).require();
      id.description = Description;
      return std::vector<rec::Field<IdArgs>>{std::move(id), rec::field("org", &IdArgs::org)};
    }());
    return t;
  }
};
inline constexpr char kSuperadminTokenId[] = "The superadmin token's id, from superadmin_token_list.";
inline constexpr char kInvitationId[] = "The invitation's id.";
inline constexpr char kIdentityId[] = "The identity's id.";
inline constexpr char kTokenId[] = "The token's id.";
inline constexpr char kSessionId[] = "The session's id.";

struct UserUpdateArgs {
  std::int64_t id = 0;
  std::optional<bool> disabled;
  std::optional<bool> platform_admin;
  std::optional<std::string> org;
  static const kyv_core::record::Table<UserUpdateArgs>& table();
};

struct MemberUpdateArgs {
  std::int64_t user_id = 0;
  kyv_server::auth::Role role = kyv_server::auth::Role::Viewer;
  std::optional<std::string> org;
  static const kyv_core::record::Table<MemberUpdateArgs>& table();
};

struct MemberRemoveArgs {
  std::int64_t user_id = 0;
  std::optional<std::string> org;
  static const kyv_core::record::Table<MemberRemoveArgs>& table();
};

struct InviteArgs {
  std::string email;
  std::optional<kyv_server::auth::Role> role;
  std::optional<std::string> org;
  static const kyv_core::record::Table<InviteArgs>& table();
};

struct AgentIdentitySetArgs {
  kyv_server::auth::AgentKind kind = kyv_server::auth::AgentKind::Tailnet;
  std::string subject;
  kyv_server::auth::Role role = kyv_server::auth::Role::Viewer;
  std::optional<std::string> note;
  std::optional<std::string> org;
  static const kyv_core::record::Table<AgentIdentitySetArgs>& table();
};

struct TokenListArgs {
  bool org_wide = false;
  bool all_orgs = false;
  std::optional<std::string> org;
  static const kyv_core::record::Table<TokenListArgs>& table();
};

struct TokenCreateArgs {
  std::string name;
  std::optional<std::string> expires;
  std::vector<std::string> scopes;
  bool superadmin = false;
  std::optional<std::string> org;
  static const kyv_core::record::Table<TokenCreateArgs>& table();
};

struct SshKeyListArgs {
  std::optional<std::int64_t> user;
  std::optional<std::string> org;
  static const kyv_core::record::Table<SshKeyListArgs>& table();
};

struct SshKeyAddArgs {
  std::string public_key;
  std::optional<std::string> name;
  std::optional<std::string> org;
  static const kyv_core::record::Table<SshKeyAddArgs>& table();
};

struct SshKeyRemoveArgs {
  std::int64_t id = 0;
  std::optional<std::int64_t> user;
  std::optional<std::string> org;
  static const kyv_core::record::Table<SshKeyRemoveArgs>& table();
};

inline constexpr ToolName<OrgArgs> kWhoami{"whoami"};
inline constexpr ToolName<OrgArgs> kUserList{"user_list"};
inline constexpr ToolName<UserUpdateArgs> kUserUpdate{"user_update"};
inline constexpr ToolName<OrgArgs> kMemberList{"member_list"};
inline constexpr ToolName<MemberUpdateArgs> kMemberUpdate{"member_update"};
inline constexpr ToolName<MemberRemoveArgs> kMemberRemove{"member_remove"};
inline constexpr ToolName<OrgArgs> kInvitationList{"invitation_list"};
inline constexpr ToolName<InviteArgs> kInvitationCreate{"invitation_create"};
inline constexpr ToolName<IdArgs<kInvitationId>> kInvitationRevoke{"invitation_revoke"};
inline constexpr ToolName<OrgArgs> kAgentIdentityList{"agent_identity_list"};
inline constexpr ToolName<AgentIdentitySetArgs> kAgentIdentitySet{"agent_identity_set"};
inline constexpr ToolName<IdArgs<kIdentityId>> kAgentIdentityRemove{"agent_identity_remove"};
inline constexpr ToolName<TokenListArgs> kTokenList{"token_list"};
inline constexpr ToolName<TokenCreateArgs> kTokenCreate{"token_create"};
inline constexpr ToolName<IdArgs<kTokenId>> kTokenRevoke{"token_revoke"};
inline constexpr ToolName<SshKeyListArgs> kSshKeyList{"ssh_key_list"};
inline constexpr ToolName<SshKeyAddArgs> kSshKeyAdd{"ssh_key_add"};
inline constexpr ToolName<SshKeyRemoveArgs> kSshKeyRemove{"ssh_key_remove"};
inline constexpr ToolName<OrgArgs> kSessionList{"session_list"};
inline constexpr ToolName<IdArgs<kSessionId>> kSessionRevoke{"session_revoke"};

// The principal the account operations act for: a principal as it is, a
// superadmin as the principal its gate built, the local unix-socket user
// as a platform admin without an account (user id 0, an agent named by its
// display text). An unauthenticated peer, or an edge identity without an
// account, is refused.
kyv_server::auth::Principal acting_principal(const Caller& caller);

// The account tools, in their order.
void register_tools(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d);

}  // namespace kyv_daemon::daemon::accounts

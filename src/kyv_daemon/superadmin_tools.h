// The superadmin tools: what incusd holds across every org, how this daemon
// serves, and the superadmin tokens and identities.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_daemon/account_tools.h"
#include "kyv_daemon/gate.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::superadmin {

using kyv_server::server::mcp::Caller;

// What the handlers read of the daemon; filled from the daemon context.
struct ToolContext {
  kyv_core::client::Client client;
  std::shared_ptr<AuthStore> store;
  std::shared_ptr<const Gate> gate;
  nlohmann::ordered_json host_summary;
};

// The tools' arguments: only the org (which calls on an org path always
// carry), and the token's id.
inline constexpr ToolName<OrgArgs> kHostInventory{"host_inventory"};
inline constexpr ToolName<OrgArgs> kHostPolicy{"host_policy"};
inline constexpr ToolName<OrgArgs> kSuperadminTokenList{"superadmin_token_list"};
inline constexpr ToolName<OrgArgs> kSuperadminList{"superadmin_list"};
using TokenRevokeArgs = accounts::IdArgs<accounts::kSuperadminTokenId>;
inline constexpr ToolName<TokenRevokeArgs> kSuperadminTokenRevoke{"superadmin_token_revoke"};

nlohmann::json host_inventory(const ToolContext& ctx);
nlohmann::json host_policy(const ToolContext& ctx);
nlohmann::json superadmin_token_list(const ToolContext& ctx);
nlohmann::json superadmin_list(const ToolContext& ctx);
nlohmann::json superadmin_token_revoke(const ToolContext& ctx, const TokenRevokeArgs& args);

}  // namespace kyv_daemon::daemon::superadmin

// The superadmin tools: what incusd holds across every org, how this daemon
// serves, and the superadmin tokens and identities.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_daemon/gate.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::superadmin {

using kyv_server::server::mcp::Caller;

// What the handlers read of the daemon; filled from the daemon context.
struct ToolContext {
  kyv_core::client::Client client;
  std::shared_ptr<AuthStore> store;
  std::shared_ptr<const Gate> gate;
  nlohmann::ordered_json host_summary;
};

nlohmann::json host_inventory(const ToolContext& ctx, const nlohmann::json& args, const Caller& caller);
nlohmann::json host_policy(const ToolContext& ctx, const nlohmann::json& args, const Caller& caller);
nlohmann::json superadmin_token_list(const ToolContext& ctx, const nlohmann::json& args, const Caller& caller);
nlohmann::json superadmin_list(const ToolContext& ctx, const nlohmann::json& args, const Caller& caller);
nlohmann::json superadmin_token_revoke(const ToolContext& ctx, const nlohmann::json& args, const Caller& caller);

// One of the five by name; NotFound "tool {}" for any other.
nlohmann::json call(const ToolContext& ctx, std::string_view tool, const nlohmann::json& args, const Caller& caller);

// Registers the five tools over the shared context.
void register_tools(kyv_server::server::mcp::Registry& registry, std::shared_ptr<const ToolContext> ctx);

}  // namespace kyv_daemon::daemon::superadmin

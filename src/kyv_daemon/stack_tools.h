// The stack tools' registrations: deploy, list, status and config, and the
// editing tools (export, validate, then the stack settings tools).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kyv_daemon/context.h"
#include "kyv_daemon/registry.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::tools {

// The arguments of the stack tools beside stack_deploy's.
struct StackLogsArgs {
  std::string name;
  std::optional<std::string> org;
  std::string service;
  std::optional<std::uint32_t> slot;
  std::optional<std::uint64_t> tail;
  std::optional<std::uint64_t> lines;
  std::optional<std::string> since;
  bool failed = false;
  static const kyv_core::record::Table<StackLogsArgs>& table();
};

struct StackRemoveArgs {
  std::string name;
  std::optional<std::string> org;
  bool volumes = false;
  static const kyv_core::record::Table<StackRemoveArgs>& table();
};

struct StackScaleArgs {
  std::string name;
  std::optional<std::string> org;
  std::string service;
  std::uint32_t replicas = 0;
  static const kyv_core::record::Table<StackScaleArgs>& table();
};

struct StackRedeployArgs {
  std::string name;
  std::optional<std::string> org;
  std::string service;
  static const kyv_core::record::Table<StackRedeployArgs>& table();
};

struct StackRollbackArgs {
  std::string name;
  std::optional<std::string> org;
  std::optional<std::uint64_t> to;
  static const kyv_core::record::Table<StackRollbackArgs>& table();
};

inline constexpr ToolName<OrgArgs> kStackList{"stack_list"};
inline constexpr ToolName<Named> kStackStatus{"stack_status"};
inline constexpr ToolName<Named> kStackConfig{"stack_config"};
inline constexpr ToolName<StackLogsArgs> kStackLogs{"stack_logs"};
inline constexpr ToolName<StackScaleArgs> kStackScale{"stack_scale"};
inline constexpr ToolName<StackRedeployArgs> kStackRedeploy{"stack_redeploy"};
inline constexpr ToolName<StackRollbackArgs> kStackRollback{"stack_rollback"};
inline constexpr ToolName<StackRemoveArgs> kStackRemove{"stack_remove"};

void stack_deploy_tool(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann);
void stack_list_tool(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann);
void stack_status_tool(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann);
void stack_config_tool(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann);
void stack_logs_tool(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann);
void stack_scale_tool(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann);
// The editing tools, ending with the stack settings tools.
void stack_edit_tools(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann);

// Every stack tool in its order.
void stack_tools(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann& ann);

// Finishes the removals a stopped daemon left pending: their stacks are
// gone from the controller now, so their settings, project attachments and
// owned secrets go. Never fails; a failure is a line on standard error.
void finish_left_removals(const Daemon& d);

}  // namespace kyv_daemon::daemon::tools

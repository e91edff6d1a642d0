// The stack tools' argument records (beside stack_deploy's) and the event
// log's, apart from their handlers so that the command line calls the tools
// with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/record.h"
#include "kyv_daemon/tool_name.h"

namespace kyv_daemon::daemon::tools {

// What `name` is in the stack tools.
inline constexpr char kStackName[] = "The stack's name, from stack_list.";
using StackNamed = NameArgs<kStackName>;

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
inline constexpr ToolName<StackNamed> kStackStatus{"stack_status"};
inline constexpr ToolName<StackNamed> kStackConfig{"stack_config"};
inline constexpr ToolName<StackLogsArgs> kStackLogs{"stack_logs"};
inline constexpr ToolName<StackScaleArgs> kStackScale{"stack_scale"};
inline constexpr ToolName<StackRedeployArgs> kStackRedeploy{"stack_redeploy"};
inline constexpr ToolName<StackRollbackArgs> kStackRollback{"stack_rollback"};
inline constexpr ToolName<StackRemoveArgs> kStackRemove{"stack_remove"};

}  // namespace kyv_daemon::daemon::tools

namespace kyv_daemon::daemon::tools::stack_settings {

// The settings tools' arguments.
struct EnvSetArgs {
  std::string name;
  std::string env;
  bool deploy = false;
  std::optional<std::string> org;
  static const kyv_core::record::Table<EnvSetArgs>& table();
};
struct DomainsSetArgs {
  std::string name;
  std::string service;
  // Each element as given: the handler reads it as a domain, so a fault
  // names the element's host.
  std::vector<nlohmann::json> domains;
  bool deploy = false;
  std::optional<std::string> org;
  static const kyv_core::record::Table<DomainsSetArgs>& table();
};
struct DeploymentsArgs {
  std::string name;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> org;
  static const kyv_core::record::Table<DeploymentsArgs>& table();
};
struct DeploymentGetArgs {
  std::string name;
  std::uint64_t id = 0;
  std::optional<std::string> org;
  static const kyv_core::record::Table<DeploymentGetArgs>& table();
};

inline constexpr ToolName<StackNamed> kStackEnvGet{"stack_env_get"};
inline constexpr ToolName<EnvSetArgs> kStackEnvSet{"stack_env_set"};
inline constexpr ToolName<StackNamed> kStackDomainsGet{"stack_domains_get"};
inline constexpr ToolName<DomainsSetArgs> kStackDomainsSet{"stack_domains_set"};
inline constexpr ToolName<DeploymentsArgs> kStackDeployments{"stack_deployments"};
inline constexpr ToolName<DeploymentGetArgs> kStackDeploymentGet{"stack_deployment_get"};

}  // namespace kyv_daemon::daemon::tools::stack_settings

namespace kyv_daemon::daemon::tools {

// The dashboard tools' arguments: the event log's.
struct EventsArgs {
  std::uint64_t since = 0;
  std::optional<std::uint64_t> limit;
  std::uint64_t wait = 0;
  std::optional<std::string> org;
  static const kyv_core::record::Table<EventsArgs>& table();
};

inline constexpr ToolName<OrgArgs> kOverview{"overview"};
inline constexpr ToolName<EventsArgs> kEvents{"events"};
inline constexpr ToolName<OrgArgs> kServerStatus{"server_status"};
inline constexpr ToolName<OrgArgs> kIngressStatus{"ingress_status"};

}  // namespace kyv_daemon::daemon::tools

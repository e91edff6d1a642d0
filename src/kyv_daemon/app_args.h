// The argument records of the project, environment, app and manifest tools,
// each with its tool's typed name: the daemon registers the tools with them
// and the command line builds the tools' arguments with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_apps/app/records.h"
#include "kyv_core/record.h"
#include "kyv_daemon/tool_name.h"

namespace kyv_daemon::daemon::apps {

// What `name` is in the app and project tools.
inline constexpr char kAppName[] = "The app's name, from app_list.";
using AppNamed = NameArgs<kAppName>;
inline constexpr char kProjectName[] = "The project's name, from project_list.";
using ProjectNamed = NameArgs<kProjectName>;

struct ProjectCreateArgs {
  std::string name;
  std::string description;
  std::vector<std::string> environments;
  std::optional<std::string> org;
  static const kyv_core::record::Table<ProjectCreateArgs>& table();
};

// environment_create and environment_delete.
struct EnvironmentArgs {
  std::string project;
  std::string name;
  std::optional<std::string> org;
  static const kyv_core::record::Table<EnvironmentArgs>& table();
};

struct EnvironmentListArgs {
  std::string project;
  std::optional<std::string> org;
  static const kyv_core::record::Table<EnvironmentListArgs>& table();
};

// An app's specification as app_create takes it, field by field, and
// whether to deploy it at once.
struct AppCreateArgs {
  kyv_apps::app::AppSpec spec;
  bool deploy = false;
  std::optional<std::string> org;
  static const kyv_core::record::Table<AppCreateArgs>& table();
};

struct AppListArgs {
  std::optional<std::string> project;
  std::optional<std::string> environment;
  std::optional<std::string> org;
  static const kyv_core::record::Table<AppListArgs>& table();
};

// The app and the settings to change: `patch` holds each given setting of
// the specification as given (a JSON merge patch; null clears).
struct AppUpdateArgs {
  std::string name;
  nlohmann::json patch = nlohmann::json::object();
  bool deploy = false;
  std::optional<std::string> org;
  static const kyv_core::record::Table<AppUpdateArgs>& table();
};

struct DeployArgs {
  std::string name;
  bool wait = false;
  std::optional<std::string> timeout;
  std::optional<std::string> org;
  static const kyv_core::record::Table<DeployArgs>& table();
};

struct RollbackArgs {
  std::string name;
  std::optional<std::uint64_t> deployment;
  bool wait = false;
  std::optional<std::string> timeout;
  std::optional<std::string> org;
  static const kyv_core::record::Table<RollbackArgs>& table();
};

struct DeploymentsArgs {
  std::string name;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> org;
  static const kyv_core::record::Table<DeploymentsArgs>& table();
};

struct DeploymentLogArgs {
  std::string name;
  std::uint64_t deployment = 0;
  std::uint64_t offset = 0;
  std::optional<std::string> org;
  static const kyv_core::record::Table<DeploymentLogArgs>& table();
};

struct EnvSetArgs {
  std::string name;
  std::string env;
  bool deploy = false;
  std::optional<std::string> org;
  static const kyv_core::record::Table<EnvSetArgs>& table();
};

struct WebhookArgs {
  std::string name;
  bool rotate = false;
  std::optional<std::string> org;
  static const kyv_core::record::Table<WebhookArgs>& table();
};

struct ExportArgs {
  std::string name;
  std::optional<std::string> format;
  std::optional<std::string> org;
  static const kyv_core::record::Table<ExportArgs>& table();
};

struct ApplyArgs {
  // YAML or JSON text, or an object.
  nlohmann::json definition;
  bool dry_run = false;
  bool deploy = false;
  bool allow_removals = false;
  std::optional<std::string> org;
  static const kyv_core::record::Table<ApplyArgs>& table();
};

inline constexpr ToolName<ProjectCreateArgs> kProjectCreate{"project_create"};
inline constexpr ToolName<OrgArgs> kProjectList{"project_list"};
inline constexpr ToolName<ProjectNamed> kProjectDelete{"project_delete"};
inline constexpr ToolName<EnvironmentArgs> kEnvironmentCreate{"environment_create"};
inline constexpr ToolName<EnvironmentListArgs> kEnvironmentList{"environment_list"};
inline constexpr ToolName<EnvironmentArgs> kEnvironmentDelete{"environment_delete"};
inline constexpr ToolName<AppCreateArgs> kAppCreate{"app_create"};
inline constexpr ToolName<AppNamed> kAppGet{"app_get"};
inline constexpr ToolName<AppListArgs> kAppList{"app_list"};
inline constexpr ToolName<AppUpdateArgs> kAppUpdate{"app_update"};
inline constexpr ToolName<AppNamed> kAppDelete{"app_delete"};
inline constexpr ToolName<DeployArgs> kAppDeploy{"app_deploy"};
inline constexpr ToolName<RollbackArgs> kAppRollback{"app_rollback"};
inline constexpr ToolName<DeploymentsArgs> kAppDeployments{"app_deployments"};
inline constexpr ToolName<DeploymentLogArgs> kAppDeploymentLog{"app_deployment_log"};
inline constexpr ToolName<AppNamed> kAppEnvGet{"app_env_get"};
inline constexpr ToolName<EnvSetArgs> kAppEnvSet{"app_env_set"};
inline constexpr ToolName<WebhookArgs> kAppWebhook{"app_webhook"};
inline constexpr ToolName<AppNamed> kAppDeployKey{"app_deploy_key"};
inline constexpr ToolName<ExportArgs> kAppExport{"app_export"};
inline constexpr ToolName<ApplyArgs> kAppApply{"app_apply"};

}  // namespace kyv_daemon::daemon::apps

// The preview tools: show the per-pull-request previews of apps, read a
// preview deployment's log, redeploy and delete a preview. The apps
// service does the work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kyv_apps/apps.h"
#include "kyv_core/record.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::previews {

// The app's name, as every preview tool but preview_list describes it.
inline constexpr char kAppName[] = "The app.";
inline constexpr char kAppsName[] = "The app (default: every app).";

struct PreviewArgs {
  std::string name;
  std::uint64_t number = 0;
  std::optional<std::string> org;
  static const kyv_core::record::Table<PreviewArgs>& table();
};

// preview_redeploy and preview_delete.
struct PreviewWaitArgs {
  std::string name;
  std::uint64_t number = 0;
  bool wait = false;
  std::optional<std::string> timeout;
  std::optional<std::string> org;
  static const kyv_core::record::Table<PreviewWaitArgs>& table();
};

struct PreviewDeleteArgs {
  std::string name;
  std::uint64_t number = 0;
  bool wait = false;
  std::optional<std::string> org;
  static const kyv_core::record::Table<PreviewDeleteArgs>& table();
};

struct PreviewLogArgs {
  std::string name;
  std::uint64_t number = 0;
  std::uint64_t deployment = 0;
  std::uint64_t offset = 0;
  std::optional<std::string> org;
  static const kyv_core::record::Table<PreviewLogArgs>& table();
};

inline constexpr ToolName<NameArgs<kAppsName, false>> kPreviewList{"preview_list"};
inline constexpr ToolName<PreviewArgs> kPreviewGet{"preview_get"};
inline constexpr ToolName<PreviewLogArgs> kPreviewLog{"preview_log"};
inline constexpr ToolName<PreviewWaitArgs> kPreviewRedeploy{"preview_redeploy"};
inline constexpr ToolName<PreviewDeleteArgs> kPreviewDelete{"preview_delete"};

// Registers preview_list, preview_get, preview_log, preview_redeploy and
// preview_delete, in that order.
void register_tools(kyv_server::server::mcp::Registry& r, const kyv_apps::apps::Apps& apps);

}  // namespace kyv_daemon::daemon::previews

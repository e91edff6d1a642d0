// The preview tools' argument records, apart from their handlers so that the
// command line calls the tools with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kyv_core/record.h"
#include "kyv_daemon/tool_name.h"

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

}  // namespace kyv_daemon::daemon::previews

// The argument records of the build and registry tools, each with its
// tool's typed name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "kyv_core/record.h"
#include "kyv_daemon/tool_name.h"

namespace kyv_daemon::daemon::builds {

struct BuildRunArgs {
  std::optional<std::string> org;
  std::string app;
  std::string context;
  std::optional<std::string> subdir;
  std::optional<std::string> builder;
  std::optional<std::string> dockerfile;
  std::optional<std::string> target;
  std::map<std::string, std::string> args;
  std::optional<std::string> tag;
  bool untrusted = false;
  std::optional<std::string> timeout;
  static const kyv_core::record::Table<BuildRunArgs>& table();
};

struct BuildLogsArgs {
  std::optional<std::string> org;
  std::string id;
  std::uint64_t since = 0;
  // Seconds; more than 30 waits 30.
  std::uint64_t wait = 0;
  static const kyv_core::record::Table<BuildLogsArgs>& table();
};

// The org is taken and not used: retention covers the whole registry.
struct RegistryGcArgs {
  std::optional<std::string> org;
  std::optional<std::uint64_t> keep;
  bool dry_run = false;
  static const kyv_core::record::Table<RegistryGcArgs>& table();
};

inline constexpr ToolName<BuildRunArgs> kBuildRun{"build_run"};
inline constexpr ToolName<BuildLogsArgs> kBuildLogs{"build_logs"};
inline constexpr ToolName<OrgArgs> kBuildList{"build_list"};
inline constexpr ToolName<OrgArgs> kRegistryList{"registry_list"};
inline constexpr ToolName<RegistryGcArgs> kRegistryGc{"registry_gc"};

}  // namespace kyv_daemon::daemon::builds

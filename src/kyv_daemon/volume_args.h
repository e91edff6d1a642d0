// The argument records of the volume, snapshot and staged-restore tools,
// each with its tool's typed name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kyv_apps/volume_backup/restore.h"
#include "kyv_core/record.h"
#include "kyv_daemon/tool_name.h"

namespace kyv_daemon::daemon::volumes {

inline constexpr char kVolumeName[] = "The volume's name, from volume_list.";
inline constexpr char kVolumesName[] = "The volume (default: every volume).";
using VolumeNamed = NameArgs<kVolumeName>;

struct VolumeCreateArgs {
  std::string name;
  std::optional<std::string> size;
  std::optional<std::string> org;
  static const kyv_core::record::Table<VolumeCreateArgs>& table();
};

struct SnapshotRunsArgs {
  std::string name;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> org;
  static const kyv_core::record::Table<SnapshotRunsArgs>& table();
};

struct SnapshotRunLogArgs {
  std::string name;
  std::uint64_t run = 0;
  std::uint64_t offset = 0;
  std::optional<std::string> org;
  static const kyv_core::record::Table<SnapshotRunLogArgs>& table();
};

struct SnapshotCreateArgs {
  std::string name;
  // Default: the service names it "manual-<stamp>".
  std::optional<std::string> snapshot;
  bool wait = false;
  std::optional<std::string> timeout;
  std::optional<std::string> org;
  static const kyv_core::record::Table<SnapshotCreateArgs>& table();
};

struct SnapshotDeleteArgs {
  std::string name;
  std::string snapshot;
  std::optional<std::string> org;
  static const kyv_core::record::Table<SnapshotDeleteArgs>& table();
};

// The volume and the settings to change, as a JSON merge patch.
struct SnapshotScheduleArgs {
  std::string name;
  nlohmann::json patch = nlohmann::json::object();
  std::optional<std::string> org;
  static const kyv_core::record::Table<SnapshotScheduleArgs>& table();
};

struct VolumeRestoreArgs {
  kyv_apps::volume_backup::restore::VolumeRestoreRequest request;
  bool wait = false;
  std::optional<std::string> timeout;
  std::optional<std::string> org;
  static const kyv_core::record::Table<VolumeRestoreArgs>& table();
};

struct RestoreDiscardArgs {
  std::string name;
  // Like 20261003T090912Z.
  std::string stamp;
  std::optional<std::string> org;
  static const kyv_core::record::Table<RestoreDiscardArgs>& table();
};

inline constexpr ToolName<OrgArgs> kVolumeList{"volume_list"};
inline constexpr ToolName<VolumeNamed> kVolumeGet{"volume_get"};
inline constexpr ToolName<VolumeNamed> kVolumeSnapshotList{"volume_snapshot_list"};
inline constexpr ToolName<SnapshotRunsArgs> kVolumeSnapshotRuns{"volume_snapshot_runs"};
inline constexpr ToolName<SnapshotRunLogArgs> kVolumeSnapshotRunLog{"volume_snapshot_run_log"};
inline constexpr ToolName<NameArgs<kVolumesName, false>> kVolumeRestoreList{"volume_restore_list"};
inline constexpr ToolName<VolumeCreateArgs> kVolumeCreate{"volume_create"};
inline constexpr ToolName<VolumeNamed> kVolumeDelete{"volume_delete"};
inline constexpr ToolName<SnapshotCreateArgs> kVolumeSnapshotCreate{"volume_snapshot_create"};
inline constexpr ToolName<SnapshotDeleteArgs> kVolumeSnapshotDelete{"volume_snapshot_delete"};
inline constexpr ToolName<SnapshotScheduleArgs> kVolumeSnapshotSchedule{"volume_snapshot_schedule"};
inline constexpr ToolName<VolumeRestoreArgs> kVolumeRestore{"volume_restore"};
inline constexpr ToolName<RestoreDiscardArgs> kVolumeRestoreDiscard{"volume_restore_discard"};

}  // namespace kyv_daemon::daemon::volumes

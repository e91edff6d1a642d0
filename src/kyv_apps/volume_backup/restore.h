// Staged volume restores: a restore never writes the live volume. It fills
// a new volume "<volume>-restore-<stamp>" from one of the volume's
// snapshots or from a volume backup object, labels it, mounts it at
// "/restore/<stamp>" in an instance using the live volume, and leaves it
// until it is discarded. The work runs on a thread of its own, recorded in
// the org's restore run store beside database restores.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_apps/backup.h"
#include "kyv_apps/volume_backup.h"
#include "kyv_core/record.h"

namespace kyv_apps::volume_backup::restore {

struct VolumeRestoreRequest {
  std::string name;
  std::optional<std::string> snapshot;
  std::optional<std::string> backup;
  std::optional<std::string> destination;
  std::optional<std::string> key;
  std::optional<std::string> instance;
  // Unknown and repeated members are refused; null is absence.
  static const kyv_core::record::Table<VolumeRestoreRequest>& table();
};

// Where a restore comes from: a snapshot, or an object at a destination.
struct Origin {
  std::optional<std::string> snapshot;
  kyv_apps::backup::Destination destination;
  std::string key;
  kyv_apps::backup::Compression compression = kyv_apps::backup::Compression::None;
  // "snapshot:<name>" or "backup:<key>".
  std::string label() const;
};

struct StagedRestore {
  std::string volume;
  std::string of;
  std::string from;
  std::string stamp;
  std::string by;
  std::optional<std::string> instance;
  std::string path;
  bool attached = false;
  nlohmann::ordered_json to_json() const;
};

// Starts a restore; the run as started and the staged names.
std::pair<Run, model::Staged> restore(const VolumeBackups& service, const kyv_apps::backup::Backups& backups,
                                      const OrgId& org, VolumeRestoreRequest request, std::string_view by);
// The org's staged restores (of one volume when named), newest stamp first.
std::vector<StagedRestore> staged_list(const VolumeBackups& service, const OrgId& org,
                                       const std::optional<std::string>& volume);
// Detaches the staged volume everywhere and deletes it.
nlohmann::ordered_json staged_discard(const VolumeBackups& service, const OrgId& org, std::string_view volume,
                                      std::string_view stamp);

}  // namespace kyv_apps::volume_backup::restore

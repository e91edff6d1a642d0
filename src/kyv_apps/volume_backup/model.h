// A volume's snapshot settings and its stored record (volume.json), the
// names of a staged restore, and which snapshots and exported objects are
// pruned. Everything here is pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_apps/s3.h"
#include "kyv_core/record.h"

namespace kyv_apps::volume_backup::model {

struct VolumeSettings {
  std::optional<std::string> schedule;  // absent or blank: no scheduled snapshots
  std::optional<std::string> timezone;  // absent: UTC
  std::uint32_t keep = 7;
  bool enabled = true;
  std::optional<std::string> missed_grace;  // absent: one hour
  std::optional<std::string> hook_timeout;  // absent: 5 minutes
  bool hook_required = false;

  // Whether a schedule is set (not absent and not only white space).
  bool scheduled() const;
  // The first failed check, as the reader's error or Invalid.
  void validate() const;
  // The hook's time limit: 300s when absent, more than 0 and at most 1h.
  std::chrono::nanoseconds hook_time_limit() const;

  static const kyv_core::record::Table<VolumeSettings>& table();
  bool operator==(const VolumeSettings&) const = default;
};

// volume.json.
struct VolumeRecord {
  VolumeSettings settings;
  std::int64_t anchor = 0;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;

  static const kyv_core::record::Table<VolumeRecord>& table();
  bool operator==(const VolumeRecord&) const = default;
};

// JSON forms; readers throw the reader's Json error.
VolumeSettings settings_from_value(const nlohmann::json& value);
nlohmann::json settings_to_value(const VolumeSettings& settings);
VolumeRecord record_from_text(std::string_view text);
std::string record_to_text(const VolumeRecord& record);  // pretty, declared order

// The names one staged restore takes.
struct Staged {
  std::string volume;  // "{volume}-restore-{stamp}"
  std::string device;  // "kyv-restore-{stamp}"
  std::string path;    // "/restore/{stamp}"

  static const kyv_core::record::Table<Staged>& table();
  bool operator==(const Staged&) const = default;
};
Staged staged(std::string_view volume, std::string_view stamp);

// Scheduled ("auto-<stamp>") snapshots beyond the newest `keep`, newest
// first; every other name is never pruned.
std::vector<std::string> select_snapshot_prune(const std::vector<std::string>& names, std::uint32_t keep);

// Exported objects directly under the prefix beyond the newest `keep`.
std::vector<std::string> select_volume_prune(std::string_view prefix, const std::vector<s3::Object>& objects,
                                             std::uint32_t keep);

}  // namespace kyv_apps::volume_backup::model

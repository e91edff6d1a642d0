// Volume backups: an org's named custom volumes, their snapshot settings
// (volume.json), their snapshots and the history of snapshot runs, taken on
// demand or on the volume's own schedule after the pre-snapshot hook ran in
// every running instance that uses the volume.
//
// State: "<org root>/volumes/<volume>/volume.json" and ".../runs/".
// Locks: the settings lock around every read-modify-write of a volume.json
// and the removal of a volume's directory, then the scheduler mutex around
// the scheduler handle; no run holds either.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_apps/apps.h"
#include "kyv_apps/jobs.h"
#include "kyv_apps/volume_backup/incus.h"
#include "kyv_apps/volume_backup/model.h"
#include "kyv_core/clock.h"
#include "kyv_core/org.h"
#include "kyv_core/volume.h"

namespace kyv_apps::volume_backup {

using kyv_apps::jobs::Run;
using kyv_apps::jobs::RunTrigger;
using kyv_core::org::OrgId;
using model::VolumeRecord;
using model::VolumeSettings;

inline constexpr std::uint32_t kRunsKept = 50;

// Which name a snapshot gets.
struct NameChoice {
  enum class Kind { Scheduled, Manual, Named };
  Kind kind = Kind::Manual;
  std::string name;  // Named only
  static NameChoice scheduled() { return {Kind::Scheduled, {}}; }
  static NameChoice manual() { return {Kind::Manual, {}}; }
  static NameChoice named(std::string n) { return {Kind::Named, std::move(n)}; }
};

// Who started a run and why.
struct Origin {
  std::string by;
  RunTrigger trigger = RunTrigger::Manual;
  std::optional<std::int64_t> scheduled_for;
};

struct Options {
  kyv_core::clock::Clock* clock = nullptr;  // null: the system clock
  // Where the "kyv serve: " lines go; empty: standard error.
  std::function<void(const std::string&)> line;
  // The org's backup schedules as (schedule, volume it backs up, if any);
  // empty: the org has none.
  std::function<std::vector<std::pair<std::string, std::optional<std::string>>>(const OrgId&)> backup_sources;
  // Starts a run's thread; empty: a detached std::thread. Throws
  // std::system_error when it cannot.
  std::function<void(std::function<void()>)> spawn;
  // Sweep what stopped exports left at start-up (kyv serve does).
  bool sweep = false;
};

struct Inner {
  std::filesystem::path root;
  kyv_apps::apps::Apps apps;
  std::shared_ptr<kyv_apps::jobs::Running> running = std::make_shared<kyv_apps::jobs::Running>();
  std::mutex settings;  // the settings lock
  std::mutex scheduler_mu;
  kyv_apps::jobs::Scheduler scheduler;  // under scheduler_mu
  kyv_core::clock::Clock* clk = &kyv_core::clock::system();
  Options options;
  // The exports' slots by "org/volume" (export.cc owns their type).
  std::mutex exports_mu;
  std::map<std::string, std::shared_ptr<void>> exports;  // under exports_mu

  Inner(std::filesystem::path r, kyv_apps::apps::Apps a) : root(std::move(r)), apps(std::move(a)) {}
};

class VolumeBackups {
 public:
  // Recovers the runs a stopped daemon left running, then sweeps on a
  // thread of its own what stopped exports left in incusd. Never fails.
  static VolumeBackups open(const std::filesystem::path& root, kyv_apps::apps::Apps apps, Options options = {});
  void set_scheduler(kyv_apps::jobs::Scheduler scheduler) const;

  const std::shared_ptr<Inner>& inner() const { return inner_; }

  // --- paths and records ---
  std::filesystem::path dir(const OrgId& org, std::string_view volume) const;
  std::filesystem::path runs(const OrgId& org, std::string_view volume) const;
  static std::filesystem::path settings_path(const std::filesystem::path& root, const OrgId& org,
                                             std::string_view volume);
  // Nothing when there is no volume.json; Io or Json when it cannot be read.
  std::optional<VolumeRecord> record(const OrgId& org, std::string_view volume) const;
  // The stored settings, or the defaults; never fails.
  static VolumeSettings load_settings(const std::filesystem::path& root, const OrgId& org, std::string_view volume);
  static void save(const std::filesystem::path& root, const OrgId& org, std::string_view volume,
                   const VolumeRecord& record);
  // The org's volumes with a volume.json, sorted.
  std::vector<std::string> configured(const OrgId& org) const;
  // The next scheduled snapshot's time, if the schedule is on and reads.
  static std::optional<std::int64_t> next_run(const VolumeRecord& record);

  // --- volumes ---
  // True when this call made the volume.
  bool create_volume(const OrgId& org, std::string_view volume, const std::optional<std::string>& size) const;
  // The volume as incusd has it; NotFound "volume {} in pool {}".
  kyv_core::volume::VolumeInfo check_source(const OrgId& org, std::string_view volume) const;
  VolumeRecord update(const OrgId& org, std::string_view volume, const nlohmann::json& patch) const;
  void remove(const OrgId& org, std::string_view volume) const;

  // --- snapshots ---
  std::vector<incus::Snapshot> snapshots(const OrgId& org, std::string_view volume) const;  // newest first
  void snapshot_delete(const OrgId& org, std::string_view volume, std::string_view snapshot) const;
  // The started run; nothing when a run of the volume is in progress.
  std::optional<Run> snapshot(const OrgId& org, std::string_view volume, const NameChoice& name,
                              const Origin& origin) const;

  // --- shared steps ---
  // The org's incusd client and its volumes' pool.
  std::pair<kyv_core::client::Client, std::string> org_pool(const OrgId& org) const;
  // Lets a restricted org project take snapshots and backups.
  static void allow_snapshots(const kyv_core::client::Client& client, const OrgId& org);
  void event(const OrgId& org, std::string_view volume, const std::string& kind, const std::string& level,
             const std::string& message) const;
  void print(const std::string& text) const;
  // Deletes the unused temporary copies and the export snapshots stamped
  // before `started` (the daemon's start) in every org's project.
  void sweep_leftovers(std::int64_t started) const;

 private:
  explicit VolumeBackups(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace kyv_apps::volume_backup

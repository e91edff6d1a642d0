// Database backups: each org's backup schedules and S3 destinations as
// files under the state root, the runs that dump a database app from inside
// its running container through a compressor into a bucket (on a schedule
// or on demand), and restores of a stored dump into an existing or a new
// database app. `Backups` is a cheap handle around shared state.
//
// State, under the org's backups root ("backups", or "orgs/<org>/backups"):
// "schedules/<name>/backup.json" with "schedules/<name>/runs/",
// "destinations/<name>.json" and "restores/runs/".
// Locks: the store lock around every write of a schedule or destination
// record (and the run registry checks that must not slip past each other),
// then the scheduler mutex around the scheduler handle; no run holds
// either. The destination's key pair is read only into the S3 client.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_apps/apps.h"
#include "kyv_apps/backup/keys.h"
#include "kyv_apps/backup/records.h"
#include "kyv_apps/jobs.h"
#include "kyv_apps/s3.h"
#include "kyv_core/threads.h"
#include "kyv_core/clock.h"
#include "kyv_core/net.h"
#include "kyv_core/org.h"

namespace kyv_apps::backup {

using kyv_apps::jobs::Entry;
using kyv_apps::jobs::Run;
using kyv_apps::jobs::RunGuard;
using kyv_apps::jobs::RunLog;
using kyv_apps::jobs::Running;
using kyv_apps::jobs::RunStore;
using kyv_apps::jobs::RunTrigger;
using kyv_apps::jobs::Scheduled;
using kyv_apps::jobs::Scheduler;
using kyv_core::org::OrgId;
using records::Backup;
using records::BackupFile;
using records::BackupSpec;
using records::Compression;
using records::Destination;
using records::Engine;

class Backups;

// Runs kept per schedule at least, and restores per org.
inline constexpr std::uint32_t kMinRunsKept = 10;
inline constexpr std::uint32_t kRestoresKept = 50;
// A dump or restore command's time limit.
inline constexpr std::chrono::seconds kCommandLimit{43200};

// The volume side of backup schedules, which the volume backups fill in.
class VolumeSide {
 public:
  virtual ~VolumeSide() = default;
  // Fails when the volume is not in the org's pool.
  virtual void check_source(const OrgId& org, const std::string& volume) const = 0;
  // The volume backups stored under the prefix, newest first.
  virtual std::vector<BackupFile> files(const Backups& backups, const OrgId& org,
                                        const Destination& destination, const std::string& prefix) const = 0;
  // One export of the volume to the schedule's destination; the run's
  // detail (with `key` and `size`), or a failure.
  virtual nlohmann::json backup_once(const Backups& backups, const OrgId& org, const BackupSpec& spec,
                                     const std::string& volume, RunLog& log) const = 0;
};

// Points where tests stop a step to force a race.
enum class Point {
  CreateChecked,   // create and update: the destination checked, before the store lock
  StartEntered,    // a run about to enter the registry and read its schedule again
  RestoreEntered,  // a restore about to enter the registry
};

// How the service is set up; kyv serve takes the defaults.
struct Options {
  kyv_core::clock::Clock* clock = nullptr;  // null: the system clock
  // Where the "kyv serve: " lines go; empty: standard error.
  std::function<void(const std::string&)> line;
  // Name resolution and connections of the destinations' clients, and the
  // roots their TLS trusts; tests only.
  std::optional<kyv_core::net::Dialer> dialer;
  kyv_core::net::TlsConfigPtr tls;
  // Called at the points above; tests only.
  std::function<void(Point)> hook;
  // How long a dump has after SIGTERM before it is cancelled.
  std::chrono::nanoseconds term_grace = std::chrono::seconds(30);
  // How long a restored redis has to go down before its convergence is
  // asked.
  std::chrono::nanoseconds redis_settle = std::chrono::seconds(3);
  // How long a new database's first deployment may take.
  std::chrono::nanoseconds deploy_limit = std::chrono::seconds(900);
  // The dump and restore commands of an engine; empty: the engine's own.
  // Tests only.
  std::function<std::vector<std::string>(Engine)> dump_command;
  std::function<std::vector<std::string>(Engine)> restore_command;
  // The volume side; none: volume schedules are refused.
  std::shared_ptr<const VolumeSide> volumes;
};

struct Inner {
  std::filesystem::path root;
  kyv_apps::apps::Apps apps;
  std::shared_ptr<Running> running = std::make_shared<Running>();
  std::mutex lock;  // the store lock
  std::mutex scheduler_mu;
  Scheduler scheduler;  // under scheduler_mu
  kyv_core::clock::Clock* clk = &kyv_core::clock::system();
  Options options;
  std::mutex volumes_mu;
  std::shared_ptr<const VolumeSide> volumes;  // under volumes_mu
  // The runs' and restores' threads, joined by `shutdown`.
  kyv_core::threads::OwnedThreads threads;

  Inner(std::filesystem::path r, kyv_apps::apps::Apps a) : root(std::move(r)), apps(std::move(a)) {}
};

// The restore request of the data tools.
struct NewDatabase {
  std::string name;
  std::optional<std::string> project;
  std::optional<std::string> environment;
  std::optional<std::string> version;
  bool operator==(const NewDatabase&) const = default;
  static const kyv_core::record::Table<NewDatabase>& table();
};

struct RestoreRequest {
  std::optional<std::string> backup;
  std::optional<std::string> destination;
  std::optional<std::string> key;
  std::optional<std::string> target;
  std::optional<NewDatabase> new_database;  // the key "new"
  bool confirm = false;
  bool operator==(const RestoreRequest&) const = default;
  static const kyv_core::record::Table<RestoreRequest>& table();
};

// Whether a dump of `dump` loads into a database of `target`: the same
// engine, or mysql and mariadb either way.
bool compatible(Engine dump, Engine target);

class Backups : public Scheduled {
 public:
  // The service over the state root, after recovering every run and
  // restore a stopped daemon left running.
  static Backups open(std::filesystem::path root, kyv_apps::apps::Apps apps, Options options = {});

  void set_scheduler(Scheduler scheduler) const;
  // Joins the runs and restores in progress within the bound; false when
  // some were still going (their records are repaired at the next start).
  bool shutdown(std::chrono::nanoseconds bound) const;
  // Installs the volume side (once the volume backups are up).
  void set_volumes(std::shared_ptr<const VolumeSide> volumes) const;
  std::shared_ptr<const VolumeSide> volumes() const;

  // ---- paths ----
  std::filesystem::path root(const OrgId& org) const;
  std::filesystem::path backup_path(const OrgId& org, std::string_view name) const;
  RunStore runs(const OrgId& org, std::string_view name) const;
  std::filesystem::path dest_path(const OrgId& org, std::string_view name) const;
  RunStore restore_runs(const OrgId& org) const;

  // ---- schedules ----
  // Sorted by name; a missing directory is none, another unreadable one
  // Io; a broken file is skipped with a line.
  std::vector<Backup> list(const OrgId& org) const;
  Backup get(const OrgId& org, std::string_view name) const;
  void save(const OrgId& org, const Backup& backup) const;
  Backup create(const OrgId& org, const BackupSpec& spec) const;
  Backup update(const OrgId& org, std::string_view name, const nlohmann::json& patch) const;
  void remove(const OrgId& org, std::string_view name) const;
  // The app's record and a copy of its database source.
  std::pair<kyv_apps::app::App, kyv_apps::app::database::DatabaseSource> database(const OrgId& org,
                                                                                  std::string_view app) const;
  std::vector<BackupFile> files(const OrgId& org, std::string_view name) const;
  std::vector<BackupFile> files_at(const OrgId& org, const Destination& destination, const std::string& prefix) const;
  // The objects under `prefix` whose keys `parse` reads, newest first:
  // `parse` fills the file's own fields and gives the second it was taken.
  using KeyParser = std::function<std::optional<std::int64_t>(const std::string& key, BackupFile& file)>;
  std::vector<BackupFile> list_files(const OrgId& org, const Destination& destination, const std::string& prefix,
                                     const KeyParser& parse) const;
  std::optional<std::int64_t> next_run(const Backup& backup) const;

  // ---- destinations (backup/destinations.cc) ----
  Destination destination_get(const OrgId& org, std::string_view name) const;
  std::vector<Destination> destination_list(const OrgId& org) const;
  // `allow_local`: the caller is the local command line or a platform
  // admin, who may point a destination at this host or a private network.
  Destination destination_create(const OrgId& org, Destination destination,
                                 const std::optional<std::string>& access_key,
                                 const std::optional<std::string>& secret_key, bool allow_local) const;
  void destination_delete(const OrgId& org, std::string_view name) const;
  nlohmann::ordered_json destination_test(const OrgId& org, std::string_view name) const;
  void destination_create_bucket(const OrgId& org, std::string_view name) const;
  // `limits`: the time limits of each request (a probe's), else those of
  // long transfers.
  kyv_apps::s3::Client client(const OrgId& org, const Destination& destination,
                              std::optional<kyv_core::net::PhaseLimits> limits = std::nullopt) const;

  // ---- runs (backup/run.cc) ----
  Run run_now(const OrgId& org, std::string_view name, std::string_view by) const;
  // The started run; nothing when the schedule is busy.
  std::optional<Run> start(const OrgId& org, const BackupSpec& spec, RunTrigger trigger, std::string_view by,
                           std::optional<std::int64_t> scheduled_for) const;
  // The work of a database run: its detail.
  nlohmann::json backup_database(const OrgId& org, const BackupSpec& spec, RunLog& log) const;

  // ---- restores (backup/restore.cc) ----
  Run restore(const OrgId& org, const RestoreRequest& request, std::string_view by) const;

  // Scheduled.
  std::vector<Entry> entries() override;
  void fire(const Entry& entry, std::int64_t due, bool late) override;
  void advance(const Entry& entry, std::int64_t now) override;

  const std::shared_ptr<Inner>& inner() const { return inner_; }
  void line(const std::string& text) const;
  std::int64_t now_secs() const;

 private:
  explicit Backups(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  void wake() const;
  void hook(Point point) const;
  void check_source(const OrgId& org, const BackupSpec& spec) const;
  void run_thread(const OrgId& org, const BackupSpec& spec, Run run, RunLog log, RunGuard guard) const;
  struct RestoreJob;
  void restore_run(const RestoreJob& job, Run run, RunLog log, RunGuard guard) const;
  std::uint64_t restore_work(const RestoreJob& job, RunLog& log) const;
  // (app, database source) of a restore's target once it exists.
  std::string stack_label(const OrgId& org, std::string_view app) const;

  std::shared_ptr<Inner> inner_;
};

}  // namespace kyv_apps::backup

// The argument records of the database, backup destination, backup and job
// tools, each with its tool's typed name. A tool that takes a stored
// record's settings (a job, a backup schedule, a restore request) reads them
// through that record's own fields; the record itself is never read whole
// from a caller.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kyv_apps/app/database.h"
#include "kyv_apps/app/records.h"
#include "kyv_apps/backup.h"
#include "kyv_apps/jobs/spec.h"
#include "kyv_core/record.h"
#include "kyv_daemon/tool_name.h"

namespace kyv_daemon::daemon::data {

// What `name` is in the backup, destination and job tools.
inline constexpr char kBackupName[] = "The backup's name, from backup_list.";
inline constexpr char kDestinationName[] = "The destination's name, from backup_destination_list.";
inline constexpr char kJobName[] = "The job's name, from job_list.";
using BackupNamed = NameArgs<kBackupName>;
using DestinationNamed = NameArgs<kDestinationName>;
using JobNamed = NameArgs<kJobName>;

// An app specification with a database source: the app's own fields (name,
// project, environment, env, resources) and the source's (version,
// database, user, urls), with the engine as typed and where to publish it.
struct DatabaseCreateArgs {
  kyv_apps::app::AppSpec spec;
  // Any spelling `Engine::parse` takes.
  std::string engine;
  kyv_apps::app::database::DatabaseSource source;
  // [IP:]PORT.
  std::optional<std::string> publish;
  bool deploy = true;
  bool wait = false;
  std::optional<std::string> org;
  static const kyv_core::record::Table<DatabaseCreateArgs>& table();
};

struct DatabaseListArgs {
  std::optional<std::string> project;
  std::optional<std::string> org;
  static const kyv_core::record::Table<DatabaseListArgs>& table();
};

struct DatabaseGetArgs {
  std::string name;
  bool reveal = false;
  std::optional<std::string> org;
  static const kyv_core::record::Table<DatabaseGetArgs>& table();
};

// What a caller may set of a destination, and the key pair's values; the
// daemon sets whether it may be on this host and when it was made.
struct DestinationCreateArgs {
  kyv_apps::backup::Destination destination;
  std::optional<std::string> access_key;
  std::optional<std::string> secret_key;
  bool test = false;
  bool create_bucket = false;
  std::optional<std::string> org;
  static const kyv_core::record::Table<DestinationCreateArgs>& table();
  static constexpr std::array<std::string_view, 2> secret_fields() { return {"access_key", "secret_key"}; }
};

struct BackupCreateArgs {
  kyv_apps::backup::BackupSpec spec;
  std::optional<std::string> org;
  static const kyv_core::record::Table<BackupCreateArgs>& table();
};

// The backup and the settings to change, as a JSON merge patch.
struct BackupUpdateArgs {
  std::string name;
  nlohmann::json patch = nlohmann::json::object();
  std::optional<std::string> org;
  static const kyv_core::record::Table<BackupUpdateArgs>& table();
};

struct BackupListArgs {
  std::optional<std::string> name;
  std::optional<std::string> database;
  std::optional<std::string> org;
  static const kyv_core::record::Table<BackupListArgs>& table();
};

// job_run and backup_run.
struct RunArgs {
  std::string name;
  bool wait = false;
  std::optional<std::string> timeout;
  std::optional<std::string> org;
  static const kyv_core::record::Table<RunArgs>& table();
};

struct BackupRunsArgs {
  std::optional<std::string> name;
  bool restores = false;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> org;
  static const kyv_core::record::Table<BackupRunsArgs>& table();
};

struct BackupRunLogArgs {
  // Required unless `restore`.
  std::optional<std::string> name;
  bool restore = false;
  std::uint64_t run = 0;
  std::uint64_t offset = 0;
  std::optional<std::string> org;
  static const kyv_core::record::Table<BackupRunLogArgs>& table();
};

struct BackupRestoreArgs {
  kyv_apps::backup::RestoreRequest request;
  bool wait = false;
  std::optional<std::string> timeout;
  std::optional<std::string> org;
  static const kyv_core::record::Table<BackupRestoreArgs>& table();
};

// A job's specification; a `command` given as one line is kept as written
// until it is split into words.
struct JobCreateArgs {
  kyv_apps::jobs::JobSpec spec;
  std::optional<std::string> command_line;
  std::optional<std::string> org;
  static const kyv_core::record::Table<JobCreateArgs>& table();
};

// The job and the settings to change, as a JSON merge patch (a `command`
// line still a string).
struct JobUpdateArgs {
  std::string name;
  nlohmann::json patch = nlohmann::json::object();
  std::optional<std::string> org;
  static const kyv_core::record::Table<JobUpdateArgs>& table();
};

struct JobRunsArgs {
  std::string name;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> org;
  static const kyv_core::record::Table<JobRunsArgs>& table();
};

struct JobRunLogArgs {
  std::string name;
  std::uint64_t run = 0;
  std::uint64_t offset = 0;
  std::optional<std::string> org;
  static const kyv_core::record::Table<JobRunLogArgs>& table();
};

inline constexpr ToolName<DatabaseCreateArgs> kDatabaseCreate{"database_create"};
inline constexpr ToolName<DatabaseListArgs> kDatabaseList{"database_list"};
inline constexpr ToolName<DatabaseGetArgs> kDatabaseGet{"database_get"};
inline constexpr ToolName<DestinationCreateArgs> kBackupDestinationCreate{"backup_destination_create"};
inline constexpr ToolName<OrgArgs> kBackupDestinationList{"backup_destination_list"};
inline constexpr ToolName<DestinationNamed> kBackupDestinationDelete{"backup_destination_delete"};
inline constexpr ToolName<DestinationNamed> kBackupDestinationTest{"backup_destination_test"};
inline constexpr ToolName<BackupCreateArgs> kBackupCreate{"backup_create"};
inline constexpr ToolName<BackupUpdateArgs> kBackupUpdate{"backup_update"};
inline constexpr ToolName<BackupListArgs> kBackupList{"backup_list"};
inline constexpr ToolName<BackupNamed> kBackupDelete{"backup_delete"};
inline constexpr ToolName<RunArgs> kBackupRun{"backup_run"};
inline constexpr ToolName<BackupRunsArgs> kBackupRuns{"backup_runs"};
inline constexpr ToolName<BackupRunLogArgs> kBackupRunLog{"backup_run_log"};
inline constexpr ToolName<BackupRestoreArgs> kBackupRestore{"backup_restore"};
inline constexpr ToolName<JobCreateArgs> kJobCreate{"job_create"};
inline constexpr ToolName<OrgArgs> kJobList{"job_list"};
inline constexpr ToolName<JobNamed> kJobGet{"job_get"};
inline constexpr ToolName<JobUpdateArgs> kJobUpdate{"job_update"};
inline constexpr ToolName<JobNamed> kJobDelete{"job_delete"};
inline constexpr ToolName<RunArgs> kJobRun{"job_run"};
inline constexpr ToolName<JobRunsArgs> kJobRuns{"job_runs"};
inline constexpr ToolName<JobRunLogArgs> kJobRunLog{"job_run_log"};

}  // namespace kyv_daemon::daemon::data

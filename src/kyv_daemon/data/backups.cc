// The backup tools: schedule, change, list, delete, run and follow database
// and volume backups, and restore a database dump. A change to a backup of
// a volume passes the volume gate first.
#include <string>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/data.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_daemon/volumes.h"

namespace kyv_daemon::daemon::data {

namespace mcp = kyv_server::server::mcp;
namespace rec = kyv_core::record;
namespace backup = kyv_apps::backup;
using kyv_core::error::Error;
using nlohmann::json;

namespace {

constexpr const char* kChanging = "changing or running a volume backup";

// The gate for a backup already stored; a lookup that fails is left to
// the service call after it.
void gate_stored(const backup::Backups& backups, const Caller& caller, const OrgId& org, const std::string& name) {
  std::optional<backup::Backup> found;
  try {
    found = backups.get(org, name);
  } catch (const Error&) {
    return;
  }
  if (found->spec.volume) volumes::require_admin(caller, org, kChanging);
}

json backup_answer(const backup::Backups& backups, const backup::Backup& b) {
  return {{"backup", rec::to_json_value(b)}, {"next_run", unix_rfc3339(backups.next_run(b))}};
}

}  // namespace

void backup_tools(Registry& r, const Ctx& ctx) {
  const auto backups = ctx.backups;
  const auto apps = ctx.apps;

  add_tool(r, kBackupCreate,
           {"Schedule a backup",
            "Back a database, or a named `volume`, up on a cron schedule to a destination. For a database the "
            "engine's own dump (pg_dump, mysqldump, mariadb-dump, mongodump, a Redis RDB) runs in the database's "
            "instance, is compressed and streamed to the bucket by the daemon, checked with HEAD, and the oldest "
            "beyond `keep` are deleted. The runs emit backup.succeeded / backup.failed events.",
            Hints::write()},
           [backups](BackupCreateArgs in, const Caller& caller) {
             const OrgId org = arg_org(in.org);
             if (in.spec.volume) volumes::require_admin(caller, org, "backing up a volume");
             return backup_answer(backups, backups.create(org, in.spec));
           });

  add_tool(r, kBackupUpdate,
           {"Update a backup",
            "Change a backup's settings (a merge patch: schedule, timezone, destination, keep, compression, enabled, "
            "missed_grace). A changed schedule counts from now.",
            Hints::write()},
           [backups](BackupUpdateArgs in, const Caller& caller) {
             const OrgId org = arg_org(in.org);
             gate_stored(backups, caller, org, in.name);
             return backup_answer(backups, backups.update(org, in.name, in.patch));
           });

  add_tool(r, kBackupList,
           {"List backups",
            "An org's backup schedules with their last run and next run. With `name`, that backup only, plus the "
            "backup files in its bucket (newest first): what backup_restore takes.",
            Hints::read()},
           [backups, apps](BackupListArgs in, const Caller&) {
             const OrgId org = arg_org(in.org);
             json items = json::array();
             for (const auto& b : backups.list(org)) {
               if (in.name && b.spec.name != *in.name) continue;
               if (in.database && b.spec.database != *in.database) continue;
               auto last = backups.runs(org, b.spec.name).last();
               json item = {{"backup", rec::to_json_value(b.spec)},
                            {"last_run", last ? kyv_apps::jobs::runs::to_json(*last) : json(nullptr)},
                            {"next_run", unix_rfc3339(backups.next_run(b))}};
               if (in.name) {
                 try {
                   json files = json::array();
                   for (const auto& f : backups.files(org, b.spec.name)) files.push_back(rec::to_json_value(f));
                   item["files"] = files;
                 } catch (const Error& e) {
                   item["files"] = {{"error", e.message()}};
                 }
               }
               items.push_back(std::move(item));
             }
             if (in.name && items.empty()) {
               throw Error::not_found(fmt::format("backup {} in org {}", *in.name, org.str()));
             }
             // Nothing under a database that does not exist is its absence,
             // not an empty list; backups left by a deleted one still show.
             if (in.database && items.empty()) (void)database_app(apps, org, *in.database);
             return json{{"backups", items}};
           });

  add_tool(r, kBackupDelete,
           {"Delete a backup",
            "Delete a backup schedule and its run records. Its files stay in the bucket (restore them with "
            "destination and key).",
            Hints::destructive()},
           [backups](BackupNamed in, const Caller& caller) {
             const OrgId org = arg_org(in.org);
             gate_stored(backups, caller, org, in.name);
             backups.remove(org, in.name);
             return json{{"ok", true}};
           });

  add_tool(r, kBackupRun,
           {"Run a backup now",
            "Back up now, outside the schedule. Returns the run; wait=true returns when it finishes (at most "
            "`timeout`, default 10m).",
            Hints::write().open()},
           [backups](RunArgs in, const Caller& caller) {
             const OrgId org = arg_org(in.org);
             gate_stored(backups, caller, org, in.name);
             auto run = backups.run_now(org, in.name, caller_name(caller));
             if (in.wait) {
               auto store = backups.runs(org, in.name);
               auto limit = timeout_arg(in.timeout, std::chrono::seconds(600));
               run = wait_run(store, run.id, limit);
             }
             return json{{"run", kyv_apps::jobs::runs::to_json(run)}};
           });

  add_tool(r, kBackupRuns,
           {"Backup runs",
            "A backup's runs, newest first (status, trigger, duration, object key and size). With restores=true "
            "instead, the org's restore runs.",
            Hints::read()},
           [backups](BackupRunsArgs in, const Caller&) {
             const OrgId org = arg_org(in.org);
             const auto limit = in.limit.value_or(50);
             if (in.restores) return json{{"runs", newest_runs(backups.restore_runs(org), limit)}};
             if (!in.name) throw Error::invalid("name (or restores: true) is required");
             (void)backups.get(org, *in.name);
             return json{{"runs", newest_runs(backups.runs(org, *in.name), limit)}};
           });

  add_tool(r, kBackupRunLog,
           {"Backup run log",
            "One backup (or restore) run's log from byte `offset`; poll with the returned offset until finished.",
            Hints::read()},
           [backups](BackupRunLogArgs in, const Caller&) {
             const OrgId org = arg_org(in.org);
             if (in.restore) return run_log(backups.restore_runs(org), in.run, in.offset);
             if (!in.name) throw Error::invalid("name (or restore: true) is required");
             (void)backups.get(org, *in.name);
             return run_log(backups.runs(org, *in.name), in.run, in.offset);
           });

  add_tool(r, kBackupRestore,
           {"Restore a backup",
            "Restore a backup file into a database. The file is named by `backup` (its newest file, or `key`) or by "
            "`destination` + `key`. It goes into `target`, an existing database of the same engine whose data is "
            "REPLACED (which needs confirm: true), or into `new`: {name, project?, environment?, version?}, a "
            "database created for it (by default beside the backed-up one). The file streams from the bucket through "
            "the daemon into the engine's restore tool (pg_restore --clean, mysql, mongorestore --drop, a Redis RDB "
            "swap); the runs emit restore.succeeded / restore.failed.",
            Hints::destructive().open()},
           [backups](BackupRestoreArgs in, const Caller& caller) {
             const OrgId org = arg_org(in.org);
             auto run = backups.restore(org, in.request, caller_name(caller));
             if (in.wait) {
               auto limit = timeout_arg(in.timeout, std::chrono::seconds(1800));
               run = wait_run(backups.restore_runs(org), run.id, limit);
             }
             return json{{"run", kyv_apps::jobs::runs::to_json(run)}};
           });
}

}  // namespace kyv_daemon::daemon::data

// The backup tools: schedule, change, list, delete, run and follow database
// and volume backups, and restore a database dump. A change to a backup of
// a volume passes the volume gate first.
#include <string>

#include <fmt/format.h>

#include "kyv_core/error.h"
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

json str() { return {{"type", "string"}}; }
json str(const char* d) { return {{"type", "string"}, {"description", d}}; }
json boolean() { return {{"type", "boolean"}}; }

std::optional<std::string> string_member(const json& args, const char* key) {
  if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
  return std::nullopt;
}

bool true_member(const json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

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

json backup_props() {
  return {
      {"name", str()},
      {"database", str("The database app (or give `volume`).")},
      {"volume",
       str("Or a named volume in the org: its snapshot is exported (incus' tar) and streamed to the bucket; restore "
           "with volume_restore.")},
      {"destination", str()},
      {"schedule",
       str("Cron: five fields (minute hour day-of-month month day-of-week) or @hourly, @daily, @weekly, @monthly, "
           "@yearly.")},
      {"timezone", str("UTC (default) or a fixed offset such as +02:00.")},
      {"keep",
       {{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}, {"description", "Backups kept in the bucket (default 7)."}}},
      {"compression", {{"type", "string"}, {"enum", {"gzip", "zstd", "none"}}}},
      {"enabled", boolean()},
      {"missed_grace", str("How late a slot missed while the daemon was down still runs (default 1h).")},
  };
}

}  // namespace

void backup_tools(Registry& r, const Ctx& ctx, const Ann& ann) {
  const auto backups = ctx.backups;

  r.register_tool(
      mcp::Tool::make(
          "backup_create",
          "Back a database, or a named `volume`, up on a cron schedule to a destination. For a database the "
          "engine's own dump (pg_dump, mysqldump, mariadb-dump, mongodump, a Redis RDB) runs in the database's "
          "instance, is compressed and streamed to the bucket by the daemon, checked with HEAD, and the oldest "
          "beyond `keep` are deleted. The runs emit backup.succeeded / backup.failed events.",
          obj(backup_props(), {"name", "destination", "schedule"}),
          [backups](json args, const Caller& caller) {
            const OrgId org = org_of(args);
            take(args, {"org"});
            auto spec = daemon::args<backup::BackupSpec>(args);
            if (spec.volume) volumes::require_admin(caller, org, "backing up a volume");
            return backup_answer(backups, backups.create(org, spec));
          })
          .with_title("Schedule a backup")
          .with_annotations(ann.write));

  r.register_tool(mcp::Tool::make("backup_update",
                                  "Change a backup's settings (a merge patch: schedule, timezone, destination, keep, "
                                  "compression, enabled, missed_grace). A changed schedule counts from now.",
                                  obj(backup_props(), {"name"}),
                                  [backups](json args, const Caller& caller) {
                                    const OrgId org = org_of(args);
                                    const std::string name = string_member(args, "name").value_or("");
                                    gate_stored(backups, caller, org, name);
                                    take(args, {"org", "name"});
                                    if (!args.is_object()) args = json::object();
                                    return backup_answer(backups, backups.update(org, name, args));
                                  })
                      .with_title("Update a backup")
                      .with_annotations(ann.write));

  r.register_tool(
      mcp::Tool::make(
          "backup_list",
          "An org's backup schedules with their last run and next run. With `name`, that backup only, plus the "
          "backup files in its bucket (newest first): what backup_restore takes.",
          obj({{"name", str()}, {"database", str()}}, {}),
          [backups](json args, const Caller&) {
            const OrgId org = org_of(args);
            const auto name = string_member(args, "name");
            const auto database = string_member(args, "database");
            json items = json::array();
            for (const auto& b : backups.list(org)) {
              if (name && b.spec.name != *name) continue;
              if (database && b.spec.database != *database) continue;
              auto last = backups.runs(org, b.spec.name).last();
              json item = {{"backup", rec::to_json_value(b.spec)},
                           {"last_run", last ? kyv_apps::jobs::runs::to_json(*last) : json(nullptr)},
                           {"next_run", unix_rfc3339(backups.next_run(b))}};
              if (name) {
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
            if (name && items.empty()) throw Error::not_found(fmt::format("backup {} in org {}", *name, org.str()));
            return json{{"backups", items}};
          })
          .with_title("List backups")
          .with_annotations(ann.read_only));

  r.register_tool(mcp::Tool::make("backup_delete",
                                  "Delete a backup schedule and its run records. Its files stay in the bucket (restore "
                                  "them with destination and key).",
                                  obj({{"name", str()}}, {"name"}),
                                  [backups](json args, const Caller& caller) {
                                    const OrgId org = org_of(args);
                                    auto a = daemon::args<Named>(args);
                                    gate_stored(backups, caller, org, a.name);
                                    backups.remove(org, a.name);
                                    return json{{"ok", true}};
                                  })
                      .with_title("Delete a backup")
                      .with_annotations(ann.destructive));

  r.register_tool(mcp::Tool::make("backup_run",
                                  "Back up now, outside the schedule. Returns the run; wait=true returns when it "
                                  "finishes (at most `timeout`, default 10m).",
                                  obj({{"name", str()}, {"wait", boolean()}, {"timeout", str()}}, {"name"}),
                                  [backups](json args, const Caller& caller) {
                                    const OrgId org = org_of(args);
                                    auto a = daemon::args<BackupRunArgs>(args);
                                    gate_stored(backups, caller, org, a.name);
                                    auto run = backups.run_now(org, a.name, caller_name(caller));
                                    if (a.wait) {
                                      auto store = backups.runs(org, a.name);
                                      auto limit = timeout_arg(a.timeout, std::chrono::seconds(600));
                                      run = wait_run(store, run.id, limit);
                                    }
                                    return json{{"run", kyv_apps::jobs::runs::to_json(run)}};
                                  })
                      .with_title("Run a backup now")
                      .with_annotations(ann.open_write));

  r.register_tool(
      mcp::Tool::make("backup_runs",
                      "A backup's runs, newest first (status, trigger, duration, object key and size). With "
                      "restores=true instead, the org's restore runs.",
                      obj({{"name", str()},
                           {"restores", boolean()},
                           {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}}}},
                          {}),
                      [backups](json args, const Caller&) {
                        const OrgId org = org_of(args);
                        const auto limit = uint_member(args, "limit", 50);
                        if (true_member(args, "restores"))
                          return json{{"runs", newest_runs(backups.restore_runs(org), limit)}};
                        const auto name = string_member(args, "name");
                        if (!name) throw Error::invalid("name (or restores: true) is required");
                        (void)backups.get(org, *name);
                        return json{{"runs", newest_runs(backups.runs(org, *name), limit)}};
                      })
          .with_title("Backup runs")
          .with_annotations(ann.read_only));

  r.register_tool(mcp::Tool::make("backup_run_log",
                                  "One backup (or restore) run's log from byte `offset`; poll with the returned offset "
                                  "until finished.",
                                  obj({{"name", str("The backup (omit with restore=true).")},
                                       {"restore", boolean()},
                                       {"run", {{"type", "integer"}, {"minimum", 1}}},
                                       {"offset", {{"type", "integer"}, {"minimum", 0}}}},
                                      {"run"}),
                                  [backups](json args, const Caller&) {
                                    const OrgId org = org_of(args);
                                    const auto run = uint_member(args, "run", 0);
                                    const auto offset = uint_member(args, "offset", 0);
                                    if (true_member(args, "restore"))
                                      return run_log(backups.restore_runs(org), run, offset);
                                    const auto name = string_member(args, "name");
                                    if (!name) throw Error::invalid("name is required");
                                    (void)backups.get(org, *name);
                                    return run_log(backups.runs(org, *name), run, offset);
                                  })
                      .with_title("Backup run log")
                      .with_annotations(ann.read_only));

  json new_schema = {{"type", "object"},
                     {"properties", {{"name", str()}, {"project", str()}, {"environment", str()}, {"version", str()}}},
                     {"required", {"name"}}};
  r.register_tool(
      mcp::Tool::make(
          "backup_restore",
          "Restore a backup file into a database. The file is named by `backup` (its newest file, or `key`) or by "
          "`destination` + `key`. It goes into `target`, an existing database of the same engine whose data is "
          "REPLACED (which needs confirm: true), or into `new`: {name, project?, environment?, version?}, a database "
          "created for it (by default beside the backed-up one). The file streams from the bucket through the "
          "daemon into the engine's restore tool (pg_restore --clean, mysql, mongorestore --drop, a Redis RDB "
          "swap); the runs emit restore.succeeded / restore.failed.",
          obj({{"backup", str()},
               {"destination", str()},
               {"key", str()},
               {"target", str()},
               {"new", new_schema},
               {"confirm", boolean()},
               {"wait", boolean()},
               {"timeout", str()}},
              {}),
          [backups](json args, const Caller& caller) {
            const OrgId org = org_of(args);
            json kept = take(args, {"org", "wait", "timeout"});
            auto request = daemon::args<backup::RestoreRequest>(args);
            auto run = backups.restore(org, request, caller_name(caller));
            if (kept.contains("wait") && kept["wait"].is_boolean() && kept["wait"].get<bool>()) {
              std::optional<std::string> timeout;
              if (kept.contains("timeout") && kept["timeout"].is_string()) timeout = kept["timeout"].get<std::string>();
              auto limit = timeout_arg(timeout, std::chrono::seconds(1800));
              run = wait_run(backups.restore_runs(org), run.id, limit);
            }
            return json{{"run", kyv_apps::jobs::runs::to_json(run)}};
          })
          .with_title("Restore a backup")
          .with_annotations(ann.open_destructive));
}

}  // namespace kyv_daemon::daemon::data

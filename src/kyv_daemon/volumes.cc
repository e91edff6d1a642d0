#include "kyv_daemon/volumes.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "kyv_apps/volume_backup/incus.h"
#include "kyv_apps/volume_backup/names.h"
#include "kyv_apps/volume_backup/restore.h"
#include "kyv_core/cron.h"
#include "kyv_core/record/message.h"
#include "kyv_core/error.h"
#include "kyv_core/volume.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/data.h"
#include "kyv_daemon/record_args.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::volumes {

namespace mcp = kyv_server::server::mcp;
namespace rec = kyv_core::record;
namespace vb = kyv_apps::volume_backup;
using kyv_apps::jobs::RunStore;
using kyv_core::error::Error;
using kyv_server::auth::Role;
using nlohmann::json;

namespace {

namespace ra = record_args;
using Json = rec::Json;

const Json kNullableString = {{"type", {"string", "null"}}};

RunStore snapshot_runs(const Ctx& ctx, const OrgId& org, const std::string& volume) {
  return RunStore(ctx.volumes.runs(org, volume));
}

json staged_json(const std::vector<vb::restore::StagedRestore>& list) {
  json out = json::array();
  for (const auto& s : list) out.push_back(json::parse(s.to_json().dump()));
  return out;
}

json record_next(const std::optional<vb::VolumeRecord>& record) {
  return data::unix_rfc3339(record ? VolumeBackups::next_run(*record) : std::nullopt);
}

}  // namespace

const rec::Table<VolumeCreateArgs>& VolumeCreateArgs::table() {
  static const rec::Table<VolumeCreateArgs> t(
      "VolumeCreateArgs",
      {rec::field("name", &VolumeCreateArgs::name).require().nonempty().describe("The volume: letters, digits, _, - and ."),
       rec::field("size", &VolumeCreateArgs::size).describe("e.g. 10GiB."), rec::field("org", &VolumeCreateArgs::org)});
  return t;
}

const rec::Table<SnapshotRunsArgs>& SnapshotRunsArgs::table() {
  static const rec::Table<SnapshotRunsArgs> t(
      "SnapshotRunsArgs", {rec::field("name", &SnapshotRunsArgs::name).require().nonempty().describe(kVolumeName),
                           rec::field("limit", &SnapshotRunsArgs::limit).range(1, 1000).describe("At most this many, newest first (default 50)."),
                           rec::field("org", &SnapshotRunsArgs::org)});
  return t;
}

const rec::Table<SnapshotRunLogArgs>& SnapshotRunLogArgs::table() {
  static const rec::Table<SnapshotRunLogArgs> t(
      "SnapshotRunLogArgs", {rec::field("name", &SnapshotRunLogArgs::name).require().nonempty().describe(kVolumeName),
                             rec::field("run", &SnapshotRunLogArgs::run).require().minimum(1).describe("The run's id, from volume_snapshot_runs."),
                             rec::field("offset", &SnapshotRunLogArgs::offset).describe(kLogOffset),
                             rec::field("org", &SnapshotRunLogArgs::org)});
  return t;
}

const rec::Table<SnapshotCreateArgs>& SnapshotCreateArgs::table() {
  static const rec::Table<SnapshotCreateArgs> t(
      "SnapshotArgs", {rec::field("name", &SnapshotCreateArgs::name).require().nonempty().describe(kVolumeName),
                       rec::field("snapshot", &SnapshotCreateArgs::snapshot).describe("The snapshot's name (default manual-<stamp>)."),
                       rec::field("wait", &SnapshotCreateArgs::wait).describe("Answer once the snapshot is taken (default false)."),
                       rec::field("timeout", &SnapshotCreateArgs::timeout).describe("How long wait may take, e.g. 20m (default 10m)."), rec::field("org", &SnapshotCreateArgs::org)});
  return t;
}

const rec::Table<SnapshotDeleteArgs>& SnapshotDeleteArgs::table() {
  static const rec::Table<SnapshotDeleteArgs> t(
      "SnapshotDeleteArgs", {rec::field("name", &SnapshotDeleteArgs::name).require().nonempty().describe(kVolumeName),
                             rec::field("snapshot", &SnapshotDeleteArgs::snapshot).require().nonempty().describe("The snapshot's name, from volume_snapshot_list."),
                             rec::field("org", &SnapshotDeleteArgs::org)});
  return t;
}

const rec::Table<SnapshotScheduleArgs>& SnapshotScheduleArgs::table() {
  using A = SnapshotScheduleArgs;
  using vb::VolumeSettings;
  auto text = [](const char* name) {
    // Null (or an empty schedule) removes the setting.
    return ra::patched<A, VolumeSettings>(&A::patch, name).schema_with(kNullableString);
  };
  static const rec::Table<A> t(
      "SnapshotScheduleArgs",
      {rec::field("name", &A::name).require().nonempty().describe(kVolumeName), text("schedule"), text("timezone"),
       ra::patched<A, VolumeSettings>(&A::patch, "keep").range(1, 1000),
       ra::patched<A, VolumeSettings>(&A::patch, "enabled"), text("missed_grace"), text("hook_timeout"),
       ra::patched<A, VolumeSettings>(&A::patch, "hook_required"), rec::field("org", &A::org)});
  return t;
}

const rec::Table<VolumeRestoreArgs>& VolumeRestoreArgs::table() {
  using A = VolumeRestoreArgs;
  static const rec::Table<A> t(
      "VolumeRestoreArgs",
      {ra::lifted(&A::request, "name").nonempty().describe(kVolumeName), ra::lifted(&A::request, "snapshot"),
       ra::lifted(&A::request, "backup"), ra::lifted(&A::request, "destination"), ra::lifted(&A::request, "key"),
       ra::lifted(&A::request, "instance"),
       rec::field("wait", &A::wait).describe("Answer once the restore has finished (default false)."),
       rec::field("timeout", &A::timeout).describe("How long wait may take, e.g. 1h (default 30m)."), rec::field("org", &A::org)});
  return t;
}

const rec::Table<RestoreDiscardArgs>& RestoreDiscardArgs::table() {
  static const rec::Table<RestoreDiscardArgs> t(
      "RestoreDiscardArgs", {rec::field("name", &RestoreDiscardArgs::name).require().nonempty().describe(kVolumeName),
                             rec::field("stamp", &RestoreDiscardArgs::stamp).require().describe("The staged restore's stamp, from volume_restore_list."),
                             rec::field("org", &RestoreDiscardArgs::org)});
  return t;
}

void require_admin(const Caller& caller, const OrgId& org, std::string_view action) {
  if (const auto* p = caller.get<Caller::Principal>()) {
    const auto& pr = *p->principal;
    if (pr.platform_admin) return;
    // The role itself: "member and above" is the generic write rule, not
    // this one.
    auto role = pr.role_in(org);
    if (role && *role >= Role::Admin) return;
    throw Error::forbidden(
        fmt::format("{} is for admins and owners of org {}; members and viewers read", action, org.str()));
  }
  if (caller.get<Caller::Access>()) throw Error::forbidden(fmt::format("{}: sign in", action));
}

const std::string& volume_name(const std::string& name) {
  vb::names::validate_volume_name(name);
  return name;
}

namespace {

// The volume checked as one that exists in the org's pool, so what is
// asked of it is never answered as though it had nothing.
std::string existing(const Ctx& ctx, const OrgId& org, const std::string& name) {
  (void)ctx.volumes.check_source(org, volume_name(name));
  return name;
}

}  // namespace

json volume_list(const Ctx& ctx, const OrgArgs& args, const Caller&) {
  const OrgId org = arg_org(args.org);
  auto [client, pool] = ctx.volumes.org_pool(org);
  json out = json::array();
  for (const auto& v : kyv_core::volume::list(client, pool)) {
    if (v.config.contains("user.kyv.temporary")) continue;
    std::optional<vb::VolumeRecord> record;
    try {
      record = ctx.volumes.record(org, v.name);
    } catch (const Error&) {
      // An unreadable settings file shows as no settings.
    }
    auto cfg = [&](const char* key) {
      auto it = v.config.find(key);
      return it == v.config.end() ? json(nullptr) : json(it->second);
    };
    out.push_back({{"name", v.name},
                   {"pool", v.pool},
                   {"instances", vb::incus::instances_using(v.used_by)},
                   {"schedule", record && record->settings.schedule ? json(*record->settings.schedule) : json(nullptr)},
                   {"next_run", record_next(record)},
                   {"restore_of", cfg("user.kyv.restore-of")},
                   {"size", cfg("size")}});
  }
  return {{"volumes", out}};
}

json volume_get(const Ctx& ctx, const VolumeNamed& args, const Caller&) {
  const OrgId org = arg_org(args.org);
  const std::string& name = volume_name(args.name);
  auto info = ctx.volumes.check_source(org, name);
  auto [client, pool] = ctx.volumes.org_pool(org);
  json instances = json::array();
  for (const auto& i : vb::incus::instances_using(info.used_by)) {
    bool running = false;
    try {
      running = vb::incus::is_running(client, i);
    } catch (const Error&) {
    }
    instances.push_back({{"name", i}, {"running", running}});
  }
  auto record = ctx.volumes.record(org, name);
  const vb::VolumeSettings settings = record ? record->settings : vb::VolumeSettings{};
  json backups = json::array();
  if (ctx.backups) {
    for (const auto& b : ctx.backups->list(org)) {
      if (!b.spec.volume || *b.spec.volume != name) continue;
      auto last = ctx.backups->runs(org, b.spec.name).last();
      backups.push_back({{"backup", rec::to_json_value(b.spec)},
                         {"last_run", last ? kyv_apps::jobs::runs::to_json(*last) : json(nullptr)},
                         {"next_run", data::unix_rfc3339(ctx.backups->next_run(b))}});
    }
  }
  auto last = snapshot_runs(ctx, org, name).last();
  json snaps = json::array();
  for (const auto& s : ctx.volumes.snapshots(org, name)) snaps.push_back(json::parse(vb::incus::to_json(s).dump()));
  json config = json::object();
  for (const auto& [k, v] : info.config) config[k] = v;
  return {{"volume", {{"name", info.name}, {"pool", info.pool}, {"config", config}, {"instances", instances}}},
          {"settings", vb::model::settings_to_value(settings)},
          {"next_run", record_next(record)},
          {"last_run", last ? kyv_apps::jobs::runs::to_json(*last) : json(nullptr)},
          {"snapshots", snaps},
          {"restores", staged_json(vb::restore::staged_list(ctx.volumes, org, name))},
          {"backups", backups}};
}

json snapshot_create(const Ctx& ctx, const SnapshotCreateArgs& a, const Caller& caller) {
  const OrgId org = arg_org(a.org);
  require_admin(caller, org, "taking a snapshot");
  const auto choice = a.snapshot ? vb::NameChoice::named(*a.snapshot) : vb::NameChoice::manual();
  auto run = ctx.volumes.snapshot(org, a.name, choice, vb::Origin{caller_name(caller), vb::RunTrigger::Manual, std::nullopt});
  if (!run) throw Error::invalid(fmt::format("a snapshot of {} is being taken", a.name));
  if (a.wait) {
    // The snapshot has started: a bad limit fails the call, not the run.
    auto limit = data::timeout_arg(a.timeout, std::chrono::seconds(600));
    *run = data::wait_run(snapshot_runs(ctx, org, a.name), run->id, limit);
  }
  return {{"run", kyv_apps::jobs::runs::to_json(*run)}};
}

void register_reads(Registry& r, const Ctx& ctx) {
  add_tool(r, kVolumeList,
           {"List volumes",
            "The org's named volumes (an app's <app>_<NAME>, a database's data, a workspace's home): instances using "
            "each, its snapshot schedule, and which are staged restores.",
            Hints::read()},
           [ctx](OrgArgs in, const Caller& caller) { return volume_list(ctx, in, caller); });
  add_tool(r, kVolumeGet,
           {"Show a volume",
            "One volume: the instances using it, its snapshot schedule and hook settings with the next run, its "
            "snapshots (newest first), its staged restores and the backups of it.",
            Hints::read()},
           [ctx](VolumeNamed in, const Caller& caller) { return volume_get(ctx, in, caller); });
  add_tool(r, kVolumeSnapshotList,
           {"List snapshots",
            "A volume's snapshots, newest first: auto-* (scheduled, pruned to keep), manual-* and named ones (kept "
            "until deleted).",
            Hints::read()},
           [ctx](VolumeNamed in, const Caller&) {
             const OrgId org = arg_org(in.org);
             const std::string name = existing(ctx, org, in.name);
             json snaps = json::array();
             for (const auto& s : ctx.volumes.snapshots(org, name)) snaps.push_back(json::parse(vb::incus::to_json(s).dump()));
             return json{{"snapshots", snaps}};
           });
  add_tool(r, kVolumeSnapshotRuns,
           {"Snapshot runs",
            "A volume's snapshot runs, newest first (status, trigger, the hook's outcome, what was pruned).",
            Hints::read()},
           [ctx](SnapshotRunsArgs in, const Caller&) {
             const OrgId org = arg_org(in.org);
             const std::string name = existing(ctx, org, in.name);
             return json{{"runs", data::newest_runs(snapshot_runs(ctx, org, name), in.limit.value_or(50))}};
           });
  add_tool(r, kVolumeSnapshotRunLog,
           {"Snapshot run log",
            "One snapshot run's log (the pre-snapshot hook's output included) from byte `offset`; poll with the "
            "returned offset until finished.",
            Hints::read()},
           [ctx](SnapshotRunLogArgs in, const Caller&) {
             const OrgId org = arg_org(in.org);
             const std::string name = existing(ctx, org, in.name);
             return data::run_log(snapshot_runs(ctx, org, name), in.run, in.offset);
           });
  add_tool(r, kVolumeRestoreList,
           {"List staged restores",
            "Staged restores (of `name`, or every volume): the new volume, what it came from, where it is mounted.",
            Hints::read()},
           [ctx](NameArgs<kVolumesName, false> in, const Caller&) {
             const OrgId org = arg_org(in.org);
             json restores = staged_json(vb::restore::staged_list(ctx.volumes, org, in.name));
             // The restores of a volume outlive it; none of a volume that is
             // not there is its absence.
             if (in.name && restores.empty()) (void)existing(ctx, org, *in.name);
             return json{{"restores", restores}};
           });
}

void register_lifecycle(Registry& r, const Ctx& ctx) {
  add_tool(r, kVolumeCreate,
           {"Create a volume",
            "Create an empty named volume in the org's pool, for a sandbox spec or an app to mount by name. `size` "
            "(e.g. 10GiB) bounds it; under the org's disk limit the size defaults to the root disk's size. An "
            "existing volume is left as it is (`created`: false). Org admins and owners only.",
            Hints::write()},
           [ctx](VolumeCreateArgs in, const Caller& caller) {
             const OrgId org = arg_org(in.org);
             require_admin(caller, org, "creating a volume");
             const bool created = ctx.volumes.create_volume(org, in.name, in.size);
             return json{{"name", in.name}, {"created", created}};
           });
  add_tool(r, kVolumeDelete,
           {"Delete a volume",
            "Delete a named volume, its snapshots and its snapshot settings, for good. Refused while an instance has "
            "it attached, running or not (remove it with sandbox_device_remove, or remove the instance, first), while "
            "a snapshot of it is being taken, while a backup names it (backup_delete first), and for a staged "
            "restore (use volume_restore_discard). Org admins and owners only.",
            Hints::destructive()},
           [ctx](VolumeNamed in, const Caller& caller) {
             const OrgId org = arg_org(in.org);
             require_admin(caller, org, "deleting a volume");
             ctx.volumes.remove(org, volume_name(in.name));
             return json{{"ok", true}, {"deleted", in.name}};
           });
}

void register_writes(Registry& r, const Ctx& ctx) {
  add_tool(r, kVolumeSnapshotCreate,
           {"Snapshot a volume now",
            "Snapshot a volume now. First every running instance using it runs its executable /etc/kyv/pre-snapshot "
            "if there is one, as root, within the volume's `hook_timeout`, its output going to the run log. The "
            "snapshot is named by `snapshot`, or \"manual-<stamp>\", and is kept until deleted. `wait`=true returns "
            "when done, waiting at most `timeout`, default 10m. Org admins and owners only.",
            Hints::write()},
           [ctx](SnapshotCreateArgs in, const Caller& caller) { return snapshot_create(ctx, in, caller); });
  add_tool(r, kVolumeSnapshotDelete,
           {"Delete a snapshot", "Delete one snapshot of a volume. Org admins and owners.", Hints::destructive()},
           [ctx](SnapshotDeleteArgs in, const Caller& caller) {
             const OrgId org = arg_org(in.org);
             require_admin(caller, org, "deleting a snapshot");
             ctx.volumes.snapshot_delete(org, existing(ctx, org, in.name), in.snapshot);
             return json{{"ok", true}};
           });
  add_tool(r, kVolumeSnapshotSchedule,
           {"Schedule snapshots",
            "Set a volume's snapshot schedule and hook as a merge patch: `schedule` (cron, five fields or @hourly, "
            "@daily, ...; empty or null removes it), `timezone`, `keep` (auto-* snapshots kept, default 7), "
            "`enabled`, `missed_grace`, `hook_timeout` (default 5m, at most 1h), `hook_required` (a failing hook "
            "stops the snapshot; default false, when the failure is reported and the snapshot taken). Org admins and "
            "owners only.",
            Hints::write()},
           [ctx](SnapshotScheduleArgs in, const Caller& caller) {
             const OrgId org = arg_org(in.org);
             require_admin(caller, org, "scheduling snapshots");
             auto record = ctx.volumes.update(org, volume_name(in.name), in.patch);
             return json{{"settings", vb::model::settings_to_value(record.settings)},
                         {"next_run", data::unix_rfc3339(VolumeBackups::next_run(record))}};
           });
}

json restore(const Ctx& ctx, const VolumeRestoreArgs& a, const Caller& caller) {
  const OrgId org = arg_org(a.org);
  require_admin(caller, org, "restoring a volume");
  // Restores record their runs in the database backups' restore store.
  if (!ctx.backups) throw Error::invalid("volume restores need the backups service, which is not running");
  auto [run, staged] = vb::restore::restore(ctx.volumes, *ctx.backups, org, a.request, caller_name(caller));
  if (a.wait) {
    // The restore has started: a bad limit fails the call, not the restore.
    auto limit = data::timeout_arg(a.timeout, std::chrono::seconds(1800));
    run = data::wait_run(ctx.backups->restore_runs(org), run.id, limit);
  }
  return {{"run", kyv_apps::jobs::runs::to_json(run)}, {"staged", rec::to_json_value(staged)}};
}

void register_restores(Registry& r, const Ctx& ctx) {
  add_tool(r, kVolumeRestore,
           {"Restore a volume (staged)",
            "Restore a volume's `snapshot`, or a volume `backup` (its newest file, or the file named by `key`), or a "
            "`destination` plus `key`, into a new volume \"<name>-restore-<stamp>\", mounted read-write at "
            "\"/restore/<stamp>\" in the instance using the volume (or in `instance`), and left detached when that "
            "instance is stopped. The live volume is never touched: compare, copy back what you need, then discard "
            "the staged volume with volume_restore_discard. Org admins and owners only; the call is audited.",
            Hints::write().open()},
           [ctx](VolumeRestoreArgs in, const Caller& caller) { return restore(ctx, in, caller); });
  add_tool(r, kVolumeRestoreDiscard,
           {"Discard a staged restore",
            "Detach and delete a staged restore of volume `name` (by its `stamp`). Only volumes kyv staged can be "
            "discarded this way. Org admins and owners.",
            Hints::destructive()},
           [ctx](RestoreDiscardArgs in, const Caller& caller) {
             const OrgId org = arg_org(in.org);
             require_admin(caller, org, "discarding a restore");
             if (!kyv_core::cron::parse_compact_utc(in.stamp))
               throw Error::invalid(
                   fmt::format("stamp {}: like 20261003T090912Z", kyv_core::record::message::quoted(in.stamp)));
             return json::parse(vb::restore::staged_discard(ctx.volumes, org, volume_name(in.name), in.stamp).dump());
           });
}

void register_tools(Registry& r, const Ctx& ctx) {
  register_reads(r, ctx);
  register_lifecycle(r, ctx);
  register_writes(r, ctx);
  register_restores(r, ctx);
}

}  // namespace kyv_daemon::daemon::volumes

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

struct CreateArgs {
  std::string name;
  std::optional<std::string> size;
  std::optional<std::string> org;
  static const rec::Table<CreateArgs>& table() {
    static const rec::Table<CreateArgs> t("VolumeCreateArgs", {rec::field("name", &CreateArgs::name).require(),
                                                               rec::field("size", &CreateArgs::size),
                                                               rec::field("org", &CreateArgs::org)});
    return t;
  }
};

struct SnapshotArgs {
  std::string name;
  std::optional<std::string> snapshot;
  bool wait = false;
  std::optional<std::string> timeout;
  std::optional<std::string> org;
  static const rec::Table<SnapshotArgs>& table() {
    static const rec::Table<SnapshotArgs> t(
        "SnapshotArgs", {rec::field("name", &SnapshotArgs::name).require(), rec::field("snapshot", &SnapshotArgs::snapshot),
                         rec::field("wait", &SnapshotArgs::wait), rec::field("timeout", &SnapshotArgs::timeout),
                         rec::field("org", &SnapshotArgs::org)});
    return t;
  }
};

const json kRead = {{"openWorldHint", false}, {"readOnlyHint", true}};
const json kSafe = {{"destructiveHint", false}, {"openWorldHint", false}};
const json kDestructive = {{"destructiveHint", true}, {"openWorldHint", false}};
const json kRestore = {{"destructiveHint", false}, {"openWorldHint", true}};

json str() { return {{"type", "string"}}; }
json str(const char* d) { return {{"type", "string"}, {"description", d}}; }

using Handler = json (*)(const Ctx&, const json&, const Caller&);

void reg(Registry& r, const Ctx& ctx, const char* name, const char* title, const char* description, json schema,
         const json& annotations, Handler handler) {
  r.register_tool(mcp::Tool::make(name, description, std::move(schema),
                                  [ctx, handler](json args, const Caller& caller) { return handler(ctx, args, caller); })
                      .with_title(title)
                      .with_annotations(annotations));
}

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

std::string name_of(const json& args) {
  if (!args.is_object() || !args.contains("name") || !args["name"].is_string())
    throw Error::invalid("name (the volume) is required");
  std::string name = args["name"].get<std::string>();
  vb::names::validate_volume_name(name);
  return name;
}

json volume_list(const Ctx& ctx, const json& args, const Caller&) {
  const OrgId org = arg_org(args);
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

json volume_get(const Ctx& ctx, const json& args, const Caller&) {
  const OrgId org = arg_org(args);
  const std::string name = name_of(args);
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

json snapshot_create(const Ctx& ctx, const json& args, const Caller& caller) {
  const OrgId org = arg_org(args);
  require_admin(caller, org, "taking a snapshot");
  auto a = daemon::args<SnapshotArgs>(args);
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
  reg(r, ctx, "volume_list", "List volumes",
      "The org's named volumes (an app's <app>_<NAME>, a database's data, a workspace's home): instances using each, "
      "its snapshot schedule, and which are staged restores.",
      obj(json::object(), {}), kRead, &volume_list);
  reg(r, ctx, "volume_get", "Show a volume",
      "One volume: the instances using it, its snapshot schedule and hook settings with the next run, its snapshots "
      "(newest first), its staged restores and the backups of it.",
      obj({{"name", str("The volume.")}}, {"name"}), kRead, &volume_get);
  reg(r, ctx, "volume_snapshot_list", "List snapshots",
      "A volume's snapshots, newest first: auto-* (scheduled, pruned to keep), manual-* and named ones (kept until "
      "deleted).",
      obj({{"name", str("The volume.")}}, {"name"}), kRead, [](const Ctx& c, const json& args, const Caller&) {
        const OrgId org = arg_org(args);
        const std::string name = name_of(args);
        json snaps = json::array();
        for (const auto& s : c.volumes.snapshots(org, name)) snaps.push_back(json::parse(vb::incus::to_json(s).dump()));
        return json{{"snapshots", snaps}};
      });
  reg(r, ctx, "volume_snapshot_runs", "Snapshot runs",
      "A volume's snapshot runs, newest first (status, trigger, the hook's outcome, what was pruned).",
      obj({{"name", str()}, {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}}}}, {"name"}), kRead,
      [](const Ctx& c, const json& args, const Caller&) {
        const OrgId org = arg_org(args);
        const std::string name = name_of(args);
        return json{{"runs", data::newest_runs(snapshot_runs(c, org, name), data::uint_member(args, "limit", 50))}};
      });
  reg(r, ctx, "volume_snapshot_run_log", "Snapshot run log",
      "One snapshot run's log (the pre-snapshot hook's output included) from byte `offset`; poll with the returned "
      "offset until finished.",
      obj({{"name", str()}, {"run", {{"type", "integer"}, {"minimum", 1}}}, {"offset", {{"type", "integer"}, {"minimum", 0}}}},
          {"name", "run"}),
      kRead, [](const Ctx& c, const json& args, const Caller&) {
        const OrgId org = arg_org(args);
        const std::string name = name_of(args);
        return data::run_log(snapshot_runs(c, org, name), data::uint_member(args, "run", 0),
                             data::uint_member(args, "offset", 0));
      });
  reg(r, ctx, "volume_restore_list", "List staged restores",
      "Staged restores (of `name`, or every volume): the new volume, what it came from, where it is mounted.",
      obj({{"name", str()}}, {}), kRead, [](const Ctx& c, const json& args, const Caller&) {
        const OrgId org = arg_org(args);
        // A filter only: a name no restore has lists nothing.
        std::optional<std::string> volume;
        if (args.is_object() && args.contains("name") && args["name"].is_string())
          volume = args["name"].get<std::string>();
        return json{{"restores", staged_json(vb::restore::staged_list(c.volumes, org, volume))}};
      });
}

void register_lifecycle(Registry& r, const Ctx& ctx) {
  reg(r, ctx, "volume_create", "Create a volume",
      "Create an empty named volume in the org's pool, for a sandbox spec or an app to mount by name. `size` (e.g. "
      "10GiB) bounds it; under the org's disk limit the size defaults to the root disk's size. An existing volume "
      "is left as it is (`created`: false). Org admins and owners only.",
      obj({{"name", str("The volume: letters, digits, _, - and .")}, {"size", str("e.g. 10GiB.")}}, {"name"}), kSafe,
      [](const Ctx& c, const json& args, const Caller& caller) {
        const OrgId org = arg_org(args);
        require_admin(caller, org, "creating a volume");
        auto a = daemon::args<CreateArgs>(args);
        const bool created = c.volumes.create_volume(org, a.name, a.size);
        return json{{"name", a.name}, {"created", created}};
      });
  reg(r, ctx, "volume_delete", "Delete a volume",
      "Delete a named volume, its snapshots and its snapshot settings, for good. Refused while an instance has it "
      "attached, running or not (remove it with sandbox_device_remove, or remove the instance, first), while a "
      "snapshot of it is being taken, while a backup names it (backup_delete first), and for a staged restore "
      "(use volume_restore_discard). Org admins and owners only.",
      obj({{"name", str()}}, {"name"}), kDestructive, [](const Ctx& c, const json& args, const Caller& caller) {
        const OrgId org = arg_org(args);
        require_admin(caller, org, "deleting a volume");
        const std::string name = name_of(args);
        c.volumes.remove(org, name);
        return json{{"ok", true}, {"deleted", name}};
      });
}

void register_writes(Registry& r, const Ctx& ctx) {
  reg(r, ctx, "volume_snapshot_create", "Snapshot a volume now",
      "Snapshot a volume now. First every running instance using it runs its executable /etc/kyv/pre-snapshot if "
      "there is one, as root, within the volume's `hook_timeout`, its output going to the run log. The snapshot is "
      "named by `snapshot`, or \"manual-<stamp>\", and is kept until deleted. `wait`=true returns when done, "
      "waiting at most `timeout`, default 10m. Org admins and owners only.",
      obj({{"name", str()}, {"snapshot", str()}, {"wait", {{"type", "boolean"}}}, {"timeout", str()}}, {"name"}), kSafe,
      &snapshot_create);
  reg(r, ctx, "volume_snapshot_delete", "Delete a snapshot", "Delete one snapshot of a volume. Org admins and owners.",
      obj({{"name", str()}, {"snapshot", str()}}, {"name", "snapshot"}), kDestructive,
      [](const Ctx& c, const json& args, const Caller& caller) {
        const OrgId org = arg_org(args);
        require_admin(caller, org, "deleting a snapshot");
        std::string snapshot;
        if (args.is_object() && args.contains("snapshot") && args["snapshot"].is_string())
          snapshot = args["snapshot"].get<std::string>();
        const std::string name = name_of(args);
        c.volumes.snapshot_delete(org, name, snapshot);
        return json{{"ok", true}};
      });
  const json nullable = {{"type", {"string", "null"}}};
  reg(r, ctx, "volume_snapshot_schedule", "Schedule snapshots",
      "Set a volume's snapshot schedule and hook as a merge patch: `schedule` (cron, five fields or @hourly, "
      "@daily, ...; empty or null removes it), `timezone`, `keep` (auto-* snapshots kept, default 7), `enabled`, "
      "`missed_grace`, `hook_timeout` (default 5m, at most 1h), `hook_required` (a failing hook stops the snapshot; "
      "default false, when the failure is reported and the snapshot taken). Org admins and owners only.",
      obj({{"name", str()},
           {"schedule", nullable},
           {"timezone", nullable},
           {"keep", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}}},
           {"enabled", {{"type", "boolean"}}},
           {"missed_grace", nullable},
           {"hook_timeout", nullable},
           {"hook_required", {{"type", "boolean"}}}},
          {"name"}),
      kSafe, [](const Ctx& c, const json& args, const Caller& caller) {
        const OrgId org = arg_org(args);
        require_admin(caller, org, "scheduling snapshots");
        const std::string name = name_of(args);
        json patch = args;
        data::take(patch, {"org", "name"});
        auto record = c.volumes.update(org, name, patch);
        return json{{"settings", vb::model::settings_to_value(record.settings)},
                    {"next_run", data::unix_rfc3339(VolumeBackups::next_run(record))}};
      });
}

json restore(const Ctx& ctx, const json& args, const Caller& caller) {
  const OrgId org = arg_org(args);
  require_admin(caller, org, "restoring a volume");
  json request = args;
  const json kept = data::take(request, {"org", "wait", "timeout"});
  auto req = daemon::args<vb::restore::VolumeRestoreRequest>(request);
  // Restores record their runs in the database backups' restore store.
  if (!ctx.backups) throw Error::invalid("volume restores need the backups service, which is not running");
  auto [run, staged] = vb::restore::restore(ctx.volumes, *ctx.backups, org, std::move(req), caller_name(caller));
  if (kept.contains("wait") && kept["wait"] == json(true)) {
    std::optional<std::string> timeout;
    if (kept.contains("timeout") && kept["timeout"].is_string()) timeout = kept["timeout"].get<std::string>();
    // The restore has started: a bad limit fails the call, not the restore.
    auto limit = data::timeout_arg(timeout, std::chrono::seconds(1800));
    run = data::wait_run(ctx.backups->restore_runs(org), run.id, limit);
  }
  return {{"run", kyv_apps::jobs::runs::to_json(run)}, {"staged", rec::to_json_value(staged)}};
}

void register_restores(Registry& r, const Ctx& ctx) {
  reg(r, ctx, "volume_restore", "Restore a volume (staged)",
      "Restore a volume's `snapshot`, or a volume `backup` (its newest file, or the file named by `key`), or a "
      "`destination` plus `key`, into a new volume \"<name>-restore-<stamp>\", mounted read-write at "
      "\"/restore/<stamp>\" in the instance using the volume (or in `instance`), and left detached when that "
      "instance is stopped. The live volume is never touched: compare, copy back what you need, then discard the "
      "staged volume with volume_restore_discard. Org admins and owners only; the call is audited.",
      obj({{"name", str()},
           {"snapshot", str()},
           {"backup", str()},
           {"destination", str()},
           {"key", str()},
           {"instance", str()},
           {"wait", {{"type", "boolean"}}},
           {"timeout", str()}},
          {"name"}),
      kRestore, &restore);
  reg(r, ctx, "volume_restore_discard", "Discard a staged restore",
      "Detach and delete a staged restore of volume `name` (by its `stamp`). Only volumes kyv staged can be "
      "discarded this way. Org admins and owners.",
      obj({{"name", str()}, {"stamp", str()}}, {"name", "stamp"}), kDestructive,
      [](const Ctx& c, const json& args, const Caller& caller) {
        const OrgId org = arg_org(args);
        require_admin(caller, org, "discarding a restore");
        std::string stamp;
        if (args.is_object() && args.contains("stamp") && args["stamp"].is_string())
          stamp = args["stamp"].get<std::string>();
        if (!kyv_core::cron::parse_compact_utc(stamp))
          throw Error::invalid(
              fmt::format("stamp {}: like 20261003T090912Z", kyv_core::record::message::quoted(stamp)));
        const std::string name = name_of(args);
        return json::parse(vb::restore::staged_discard(c.volumes, org, name, stamp).dump());
      });
}

void register_tools(Registry& r, const Ctx& ctx) {
  register_reads(r, ctx);
  register_lifecycle(r, ctx);
  register_writes(r, ctx);
  register_restores(r, ctx);
}

}  // namespace kyv_daemon::daemon::volumes

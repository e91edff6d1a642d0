/*
 * Takes, lists, prunes and deletes snapshots of an org's volumes, and keeps their settings and run
 * history on disk. Copies of VolumeBackups share one Inner, so a background thread holds a copy
 * and keeps that state alive. A snapshot request checks the volume, takes its slot in the running
 * set, starts a run record and hands a RunState to a thread; run_thread does the work, and
 * finish_run saves the result and frees the slot. Settings change through update, which rewrites
 * volume.json under the settings lock and wakes the scheduler. Call open first: it recovers
 * interrupted runs before the object is handed out.
 */
#include "kyv_apps/volume_backup.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <iostream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_apps/volume_backup/hook.h"
#include "kyv_apps/volume_backup/names.h"
#include "kyv_core/client.h"
#include "kyv_core/cron.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/org/client.h"
#include "kyv_core/sandbox/host_facts.h"

namespace kyv_apps::volume_backup {

namespace fs = std::filesystem;
namespace runs = kyv_apps::jobs::runs;
using kyv_apps::jobs::RunGuard;
using kyv_apps::jobs::RunLog;
using kyv_apps::jobs::RunStatus;
using kyv_apps::jobs::RunStore;
using kyv_core::error::Error;

namespace {

// Clamps a clock set before 1970 to 0, because update casts the result to an unsigned 64-bit
// field: -5 would become 18446744073709551611.
std::int64_t now_seconds(kyv_core::clock::Clock& clk) { return std::max<long long>(clk.unix_seconds(), 0); }

std::string subject(const OrgId& org, std::string_view volume) { return kyv_apps::jobs::qualified(org, volume); }

}  // namespace

VolumeBackups VolumeBackups::open(const fs::path& root, kyv_apps::apps::Apps apps, Options options) {
  auto inner = std::make_shared<Inner>(root, std::move(apps));
  // Inner keeps a bare pointer, so a clock passed in must outlive this object, its copies and the
  // threads they start.
  if (options.clock) inner->clk = options.clock;
  inner->options = std::move(options);
  VolumeBackups vb(inner);
  // Every volume's runs, scheduled or not: a snapshot taken on demand of a
  // volume without settings keeps its runs too.
  for (const auto& org : kyv_apps::jobs::orgs(root)) {
    std::error_code ec;
    const fs::path base = kyv_apps::app::org_root(root, org) / "volumes";
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      // The separate error code keeps a failed look at one entry from ending the loop through ec.
      // Recovery comes before the return, so a run started through this object cannot be mistaken
      // for an interrupted one.
      if (fs::is_directory(it->path() / "runs", e2)) RunStore(it->path() / "runs", *inner->clk).recover();
    }
  }
  // No export outlives the daemon, so what a stopped one left of its
  // exports only holds disk space; start-up does not wait for the sweep.
  if (!inner->options.sweep) return vb;
  // Read before the object is handed out, so an export begun through it has a stamp no earlier
  // than this, as long as the clock does not step back. With a start at second 1000, a stamp of
  // 999 may be swept and one of 1000 is kept.
  const std::int64_t started = now_seconds(*inner->clk);
  auto sweep = [vb, started] { vb.sweep_leftovers(started); };
  try {
    if (inner->options.spawn) {
      inner->options.spawn(sweep);
    } else {
      // The lambda owns a copy of vb, and with it a share of Inner, so the detached thread can go
      // on after the caller drops the returned object.
      std::thread(sweep).detach();
    }
  } catch (const std::system_error& e) {
    vb.print(fmt::format("kyv serve: WARNING: the sweep of stopped exports: {}", e.code().message()));
  }
  return vb;
}

namespace {

// The stamp after the last `marker` of a name, if it reads as one.
std::optional<std::int64_t> stamp_after(std::string_view name, std::string_view marker) {
  // The last marker counts because the volume's own name may contain it: in "a-backup-b-backup-S"
  // the parser gets S, not "b-backup-S". A name without a readable stamp gives nothing, and the
  // sweep leaves that volume alone.
  const auto at = name.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return kyv_core::cron::parse_compact_utc(name.substr(at + marker.size()));
}

}  // namespace

// Errors are caught per item, per snapshot list and per org, so one failure prints a warning and
// the sweep goes on with the next.
void VolumeBackups::sweep_leftovers(std::int64_t started) const {
  for (const auto& org : kyv_apps::jobs::orgs(inner_->root)) {
    try {
      const auto [client, pool] = org_pool(org);
      for (const auto& v : kyv_core::volume::list(client, pool)) {
        const auto temp = v.config.find(std::string(incus::temporary_key));
        if (temp != v.config.end() && temp->second == "true") {
          const auto s = stamp_after(v.name, "-backup-");
          // A marked volume goes only if nothing uses it and its stamp is readable and older than
          // the start. Otherwise it may belong to work in progress, such as an export of the
          // running daemon.
          if (!v.used_by.empty() || !s || *s >= started) continue;
          try {
            incus::delete_volume(client, pool, v.name, *inner_->clk);
            print(fmt::format("kyv serve: removed {} left by a stopped daemon", v.name));
          } catch (const Error& e) {
            print(fmt::format("kyv serve: WARNING: {}: {}", v.name, e.message()));
          }
          continue;
        }
        std::vector<incus::Snapshot> snaps;
        try {
          snaps = incus::snapshots(client, pool, v.name);
        } catch (const Error& e) {
          print(fmt::format("kyv serve: WARNING: {}: {}", v.name, e.message()));
          continue;
        }
        for (const auto& snap : snaps) {
          // This is the prefix backup_once in export.cc gives its short-lived snapshots. A name
          // that has it but no readable stamp is kept.
          if (!snap.name.starts_with(names::backup_prefix)) continue;
          const auto s = kyv_core::cron::parse_compact_utc(snap.name.substr(names::backup_prefix.size()));
          if (!s || *s >= started) continue;
          const std::string what = fmt::format("{}/{}", v.name, snap.name);
          try {
            incus::snapshot_delete(client, pool, v.name, snap.name);
            print(fmt::format("kyv serve: removed {} left by a stopped daemon", what));
          } catch (const Error& e) {
            print(fmt::format("kyv serve: WARNING: {}: {}", what, e.message()));
          }
        }
      }
    } catch (const Error& e) {
      print(fmt::format("kyv serve: WARNING: {}: {}", org.str(), e.message()));
    }
  }
}

void VolumeBackups::set_scheduler(kyv_apps::jobs::Scheduler scheduler) const {
  std::lock_guard lk(inner_->scheduler_mu);
  inner_->scheduler = std::move(scheduler);
}

fs::path VolumeBackups::dir(const OrgId& org, std::string_view volume) const {
  // The name becomes a path component as it stands, so it has to pass names::validate_volume_name
  // before it gets here. settings_path builds the same directory for the static functions; if the
  // two differed, remove would leave volume.json behind.
  return kyv_apps::app::org_root(inner_->root, org) / "volumes" / std::string(volume);
}
fs::path VolumeBackups::runs(const OrgId& org, std::string_view volume) const { return dir(org, volume) / "runs"; }
fs::path VolumeBackups::settings_path(const fs::path& root, const OrgId& org, std::string_view volume) {
  return kyv_apps::app::org_root(root, org) / "volumes" / std::string(volume) / "volume.json";
}

std::optional<VolumeRecord> VolumeBackups::record(const OrgId& org, std::string_view volume) const {
  names::validate_volume_name(volume);
  const fs::path p = settings_path(inner_->root, org, volume);
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // exists leaves ec clear when the file is known to be absent, which tells a volume without
    // settings from a file that cannot be read. update depends on this: it starts from defaults in
    // the first case and stops in the second, before overwriting settings it could not read.
    if (!fs::exists(p, ec) && !ec) return std::nullopt;
    throw Error::io(kyv_core::error::IoError::custom(kyv_core::error::IoKind::Other,
                                                     fmt::format("read {}: cannot open", p.string())));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return model::record_from_text(text.str());
}

// Unlike record, a missing or malformed file yields the defaults, so a snapshot or export can
// still go ahead. Do not use it as the read before a save: the defaults would replace what was
// stored.
VolumeSettings VolumeBackups::load_settings(const fs::path& root, const OrgId& org, std::string_view volume) {
  try {
    std::ifstream in(settings_path(root, org, volume), std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return model::record_from_text(text.str()).settings;
  } catch (const Error&) {
    return {};
  }
}

// Takes no lock itself. update holds the settings lock from its read to this write, and another
// caller that changes a record has to do the same or it may undo a concurrent change.
void VolumeBackups::save(const fs::path& root, const OrgId& org, std::string_view volume, const VolumeRecord& r) {
  kyv_apps::app::write_atomic(settings_path(root, org, volume), model::record_to_text(r));
}

std::vector<std::string> VolumeBackups::configured(const OrgId& org) const {
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path base = kyv_apps::app::org_root(inner_->root, org) / "volumes";
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code e2;
    if (fs::is_regular_file(it->path() / "volume.json", e2)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Counts from the anchor, not from the current time, so the result may lie in the past. For a
// daily schedule at midnight UTC and an anchor at noon on day 1, the answer is 00:00 on day 2,
// however late the call comes. A schedule or offset that does not parse gives nothing, like a
// disabled one.
std::optional<std::int64_t> VolumeBackups::next_run(const VolumeRecord& r) {
  if (!r.settings.enabled || !r.settings.scheduled()) return std::nullopt;
  try {
    const auto offset = kyv_core::cron::parse_offset(r.settings.timezone.value_or("UTC"));
    return kyv_core::cron::Schedule::parse_in(*r.settings.schedule, offset).next_after(r.anchor);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::pair<kyv_core::client::Client, std::string> VolumeBackups::org_pool(const OrgId& org) const {
  auto client = kyv_core::org::client(inner_->apps.inner()->client, org);
  const auto facts = kyv_core::sandbox::host_facts(client);
  return {client, facts.pick_pool(std::nullopt)};
}

void VolumeBackups::print(const std::string& text) const {
  if (inner_->options.line) {
    inner_->options.line(text);
  } else {
    std::cerr << text << '\n';
  }
}

void VolumeBackups::event(const OrgId& org, std::string_view volume, const std::string& kind, const std::string& level,
                          const std::string& message) const {
  const std::string s = subject(org, volume);
  print(fmt::format("kyv serve: {}: {}", s, message));
  inner_->apps.inner()->controller.emit_kind(kind, level, s, std::string(volume), std::nullopt, message);
}

bool VolumeBackups::create_volume(const OrgId& org, std::string_view volume,
                                  const std::optional<std::string>& size) const {
  names::validate_volume_name(volume);
  const auto [client, pool] = org_pool(org);
  std::map<std::string, std::string> config;
  if (size) config["size"] = *size;
  const bool made = kyv_core::volume::ensure(client, pool, volume, config);
  if (made) event(org, volume, "volume.created", "info", fmt::format("volume {} created", volume));
  return made;
}

kyv_core::volume::VolumeInfo VolumeBackups::check_source(const OrgId& org, std::string_view volume) const {
  names::validate_volume_name(volume);
  const auto [client, pool] = org_pool(org);
  auto v = kyv_core::volume::get(client, pool, volume);
  if (!v) throw Error::not_found(fmt::format("volume {} in pool {}", volume, pool));
  return *v;
}

VolumeRecord VolumeBackups::update(const OrgId& org, std::string_view volume, const nlohmann::json& patch) const {
  (void)check_source(org, volume);
  // Read, merge and save are one step under this lock; otherwise two patches at once could start
  // from the same record and the later save would drop the earlier change.
  std::lock_guard lk(inner_->settings);
  const std::int64_t now = now_seconds(*inner_->clk);
  VolumeRecord r;
  if (auto old = record(org, volume)) {
    r = *old;
  } else {
    r.anchor = now;
    r.created_at = static_cast<std::uint64_t>(now);
    r.updated_at = static_cast<std::uint64_t>(now);
  }
  nlohmann::json value = model::settings_to_value(r.settings);
  kyv_apps::app::merge_patch(value, patch);
  VolumeSettings next;
  try {
    next = model::settings_from_value(value);
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("volume {}: {}", volume, e.message()));
  }
  // A blank schedule such as "  " means none. It is cleared before validate sees it and before the
  // comparison below, where blank against absent would count as a change.
  if (next.schedule && kyv_core::flex::trim_white(*next.schedule).empty()) next.schedule.reset();
  next.validate();
  // This refers into r, so the comparison must come before r.settings is overwritten. Moving the
  // anchor stops next_run from counting from an old time: a daily schedule switched off on day 1
  // and on again on day 8 would otherwise yield a time a week past. Other edits, such as a new
  // keep, leave the anchor alone.
  const VolumeSettings& old = r.settings;
  if (next.schedule != old.schedule || next.timezone != old.timezone || (next.enabled && !old.enabled)) {
    r.anchor = now;
  }
  r.settings = next;
  r.updated_at = static_cast<std::uint64_t>(now);
  save(inner_->root, org, volume, r);
  {
    // Waking follows the save, so a scheduler that reads the file finds the new settings. This
    // mutex is taken inside the settings lock; taking them in the opposite order elsewhere could
    // deadlock.
    std::lock_guard slk(inner_->scheduler_mu);
    inner_->scheduler.wake();
  }
  return r;
}

void VolumeBackups::remove(const OrgId& org, std::string_view volume) const {
  const auto info = check_source(org, volume);
  if (info.config.contains(std::string(incus::restore_of_key))) {
    throw Error::invalid(fmt::format("{} is a staged restore: volume_restore_discard removes it", volume));
  }
  if (info.config.contains(std::string(incus::temporary_key))) {
    throw Error::invalid(fmt::format("{} is kyv's own, for a backup or restore in progress", volume));
  }
  if (inner_->options.backup_sources) {
    for (const auto& [schedule, source] : inner_->options.backup_sources(org)) {
      if (source && *source == volume) {
        throw Error::invalid(fmt::format("backup {} backs {} up; delete it first (backup_delete)", schedule, volume));
      }
    }
  }
  // This is the slot snapshot takes too, so a run and a deletion of one volume cannot overlap. The
  // guard lives until the function ends and so also covers the directory where runs keep their
  // records.
  auto guard = kyv_apps::jobs::Running::enter(inner_->running, org, "volume", volume, true);
  if (!guard) throw Error::invalid(fmt::format("a snapshot of {} is being taken; try again when it is done", volume));
  const auto [client, pool] = org_pool(org);
  // The volume goes first and the files second: if this throws, settings and history are
  // untouched. Once the volume is gone, a directory that cannot be removed is just reported.
  kyv_core::volume::remove(client, pool, volume);
  {
    std::lock_guard lk(inner_->settings);
    std::error_code ec;
    fs::remove_all(dir(org, volume), ec);
    if (ec) print(fmt::format("kyv serve: volume {}: settings not removed: {}", volume, ec.message()));
  }
  event(org, volume, "volume.deleted", "info", fmt::format("volume {} deleted", volume));
}

std::vector<incus::Snapshot> VolumeBackups::snapshots(const OrgId& org, std::string_view volume) const {
  names::validate_volume_name(volume);
  const auto [client, pool] = org_pool(org);
  auto list = incus::snapshots(client, pool, volume);
  // Relies on incus::snapshots listing the oldest first.
  std::reverse(list.begin(), list.end());
  return list;
}

void VolumeBackups::snapshot_delete(const OrgId& org, std::string_view volume, std::string_view snapshot) const {
  names::validate_volume_name(volume);
  const auto [client, pool] = org_pool(org);
  const auto list = incus::snapshots(client, pool, volume);
  if (std::none_of(list.begin(), list.end(), [&](const auto& s) { return s.name == snapshot; })) {
    throw Error::not_found(fmt::format("snapshot {} of volume {}", snapshot, volume));
  }
  incus::snapshot_delete(client, pool, volume, snapshot);
  event(org, volume, "volume.snapshot.deleted", "info", fmt::format("snapshot {}/{} deleted", volume, snapshot));
}

// An unrestricted project, a missing one, or one that already allows both keys returns without a
// write, so calling this before each snapshot usually costs one read.
void VolumeBackups::allow_snapshots(const kyv_core::client::Client& client, const OrgId& org) {
  const std::string project = "kyv-" + org.str();
  const std::string path = fmt::format("/1.0/projects/{}", kyv_core::client::encode_query(project));
  // Two runs starting at once both read the project and both write it: the
  // one whose ETag went stale reads it again (and finds the other's change).
  for (int attempt = 1;; ++attempt) {
    std::pair<kyv_core::client::Reply, std::optional<std::string>> got;
    try {
      got = client.request_etag("GET", path, nullptr, nullptr, client.request_timeout);
    } catch (const Error& e) {
      if (e.is_not_found()) return;
      throw;
    }
    const nlohmann::json& p = got.first.metadata;
    nlohmann::json config = p.is_object() && p.contains("config") && p["config"].is_object()
                                ? p["config"]
                                : nlohmann::json::object();
    auto text = [&](const char* k) {
      return config.contains(k) && config[k].is_string() ? config[k].get<std::string>() : std::string();
    };
    if (text("restricted") != "true") return;
    if (text("restricted.snapshots") == "allow" && text("restricted.backups") == "allow") return;
    config["restricted.snapshots"] = "allow";
    config["restricted.backups"] = "allow";
    // PUT replaces the project's editable state, so the body returns the config as read, with the
    // two keys changed, and the description. Leaving either out would lose it.
    const nlohmann::json body{
        {"config", config},
        {"description", p.is_object() && p.contains("description") && p["description"].is_string()
                            ? p["description"]
                            : nlohmann::json("")}};
    try {
      (void)client.mutate_if_match("PUT", path, &body, got.second.value_or(""),
                                   fmt::format("allow snapshots in {}", project), client.op_timeout);
      return;
    } catch (const Error& e) {
      const auto* api = e.get<kyv_core::error::Api>();
      // 412 means the project changed since it was read, so the loop fetches a fresh ETag.
      // Attempts 1 to 4 retry; a 412 on the fifth is thrown, as are other errors at once.
      if (attempt < 5 && api && api->status == 412) continue;
      throw;
    }
  }
}

namespace {

// Holds what a run needs after snapshot has returned, owned by the thread's closure. service is a
// copy that keeps Inner alive, and guard holds the volume's slot until finish_run resets it.
struct RunState {
  VolumeBackups service;
  OrgId org;
  std::string volume;
  Run run;
  kyv_core::volume::VolumeInfo info;
  NameChoice choice;
  RunLog log;
  std::optional<RunGuard> guard;
};

// The order matters: the log is closed before its size is read, and the record is saved before the
// event, so whoever reacts to the event can find the result. The slot is freed last, so the
// volume's next run cannot start before this one is recorded. A failed save is printed and does
// not change the event.
void finish_run(const VolumeBackups& vb, RunState& st, const std::optional<std::string>& error,
                const std::string& snapshot, const nlohmann::json& detail) {
  auto& clk = *vb.inner()->clk;
  if (error) {
    st.log.line(fmt::format("kyv: {}", *error));
    st.run.error = *error;
    st.run.status = RunStatus::Failed;
  } else {
    st.run.status = RunStatus::Succeeded;
    st.run.detail = detail;
  }
  st.run.finish(runs::now_ms(clk));
  st.log.close();
  st.run.output_bytes = st.log.total();
  try {
    RunStore(vb.runs(st.org, st.volume), clk).save(st.run);
  } catch (const Error& e) {
    vb.print(fmt::format("kyv serve: volume {}: run {}: {}", st.volume, st.run.id, e.message()));
  }
  if (error) {
    vb.event(st.org, st.volume, "volume.snapshot.failed", "error",
             fmt::format("snapshot of {} failed: {}", st.volume, *error));
  } else {
    vb.event(st.org, st.volume, "volume.snapshot.created", "info",
             fmt::format("snapshot {}/{} taken", st.volume, snapshot));
  }
  st.guard.reset();
}

void run_thread(RunState& st) {
  const VolumeBackups& vb = st.service;
  auto& clk = *vb.inner()->clk;
  const VolumeSettings settings = VolumeBackups::load_settings(vb.inner()->root, st.org, st.volume);
  std::string snapshot;
  try {
    const auto [client, pool] = vb.org_pool(st.org);
    const std::string stamp = kyv_core::cron::compact_utc(now_seconds(clk));
    switch (st.choice.kind) {
      case NameChoice::Kind::Scheduled:
        snapshot = std::string(names::auto_prefix) + stamp;
        break;
      case NameChoice::Kind::Manual:
        snapshot = std::string(names::manual_prefix) + stamp;
        break;
      case NameChoice::Kind::Named:
        snapshot = st.choice.name;
        break;
    }
    // Comes before the hook, so a project that cannot be changed fails the run without the
    // instances having been disturbed.
    VolumeBackups::allow_snapshots(client, st.org);
    const auto hooks = hook::pre_snapshot(client, st.info, settings, "snapshot", snapshot, st.log);
    st.log.line(fmt::format("kyv: snapshotting {} as {}", st.volume, snapshot));
    incus::snapshot_create(client, pool, st.volume, snapshot, "kyv");
    nlohmann::json pruned = nlohmann::json::array();
    // Snapshots taken by hand or by name do not prune, so asking for one removes no older one. The
    // list is read after the new snapshot exists, so keep is applied with it included. A failed
    // prune is logged and the run still succeeds.
    if (st.choice.kind == NameChoice::Kind::Scheduled) {
      std::vector<std::string> names;
      for (const auto& s : incus::snapshots(client, pool, st.volume)) names.push_back(s.name);
      for (const auto& old : model::select_snapshot_prune(names, settings.keep)) {
        try {
          incus::snapshot_delete(client, pool, st.volume, old);
          st.log.line(fmt::format("kyv: pruned {}", old));
          pruned.push_back(old);
        } catch (const Error& e) {
          st.log.line(fmt::format("kyv: prune {}: {}", old, e.message()));
        }
      }
    }
    // The four keys sort in their declared order.
    nlohmann::json detail{{"hooks", nlohmann::json::array()}, {"pruned", pruned}, {"snapshot", snapshot},
                          {"volume", st.volume}};
    for (const auto& h : hooks) {
      nlohmann::json j{{"instance", h.instance}, {"status", hook::status_name(h.status)}};
      if (h.error) j["error"] = *h.error;
      detail["hooks"].push_back(std::move(j));
    }
    finish_run(vb, st, std::nullopt, snapshot, detail);
  } catch (const Error& e) {
    finish_run(vb, st, e.message(), snapshot, nullptr);
  }
}

}  // namespace

std::optional<Run> VolumeBackups::snapshot(const OrgId& org, std::string_view volume, const NameChoice& name,
                                           const Origin& origin) const {
  auto info = check_source(org, volume);
  if (name.kind == NameChoice::Kind::Named) names::validate_snapshot_name(name.name);
  auto& clk = *inner_->clk;
  const RunStore store(runs(org, volume), clk);
  auto guard = kyv_apps::jobs::Running::enter(inner_->running, org, "volume", volume, true);
  if (!guard) {
    // A manual caller gets the empty answer directly and needs no record. For other triggers a
    // Skipped record shows in the history why that time has no snapshot.
    if (origin.trigger == RunTrigger::Manual) return std::nullopt;
    auto [run, log] = store.start("snapshot", origin.trigger, origin.by, origin.scheduled_for, kRunsKept);
    run.status = RunStatus::Skipped;
    run.error = "the previous snapshot of this volume was still running";
    run.finish(runs::now_ms(clk));
    log.close();
    run.output_bytes = log.total();
    store.save(run);
    return std::nullopt;
  }
  auto [run, log] = store.start("snapshot", origin.trigger, origin.by, origin.scheduled_for, kRunsKept);
  // run is copied, while log and guard are moved: from here on the state owns them and the locals
  // must not be used.
  auto st = std::make_shared<RunState>(
      RunState{*this, org, std::string(volume), run, std::move(info), name, std::move(log), std::move(guard)});
  try {
    auto body = [st] { run_thread(*st); };
    if (inner_->options.spawn) {
      inner_->options.spawn(body);
    } else {
      std::thread(body).detach();
    }
  } catch (const std::system_error& e) {
    // The record must not stay "running" until the next start.
    const std::string error = fmt::format("start the run: {}", e.code().message());
    st->run.status = RunStatus::Failed;
    st->run.error = error;
    st->run.finish(runs::now_ms(clk));
    st->log.close();
    st->run.output_bytes = st->log.total();
    try {
      store.save(st->run);
    } catch (const Error&) {
    }
    // Reset by hand rather than left to st, which a surviving copy of the closure could keep alive
    // with the volume still blocked.
    st->guard.reset();
    throw Error::invalid(error);
  }
  // This is the copy from the start. It gives the caller the run's id, but its status does not
  // follow the thread, which may already be done.
  return run;
}

}  // namespace kyv_apps::volume_backup

/*
 * Turns the stored volume settings into schedule entries and takes the snapshot when one falls
 * due. entries() reads the records anew on each call, so edited settings take effect without a
 * restart. fire() moves the anchor and then takes the snapshot, while advance() moves the anchor
 * alone. Both hold the settings lock from read to save, so that neither overwrites the other's
 * change.
 */
#include "kyv_apps/volume_backup/schedule.h"

#include <fmt/format.h>

#include "kyv_core/cron.h"
#include "kyv_core/error.h"

namespace kyv_apps::volume_backup::schedule {

using kyv_apps::jobs::Entry;
using kyv_apps::jobs::RunStatus;
using kyv_apps::jobs::RunStore;
using kyv_core::error::Error;

std::vector<Entry> Schedule::entries() {
  std::vector<Entry> out;
  for (const auto& org : kyv_apps::jobs::orgs(service_.inner()->root)) {
    for (const auto& volume : service_.configured(org)) {
      try {
        const auto r = service_.record(org, volume);
        if (!r || !r->settings.enabled || !r->settings.scheduled()) continue;
        // A bad offset, schedule or grace throws, which drops this volume alone from the list.
        const auto offset = kyv_core::cron::parse_offset(r->settings.timezone.value_or("UTC"));
        Entry e;
        e.org = org;
        e.name = volume;
        e.schedule = kyv_core::cron::Schedule::parse_in(*r->settings.schedule, offset);
        e.anchor = r->anchor;
        e.grace = static_cast<std::int64_t>(kyv_core::cron::parse_grace(r->settings.missed_grace));
        out.push_back(std::move(e));
      } catch (const Error&) {
        // A hand-broken file has no schedule.
      }
    }
  }
  return out;
}

void Schedule::fire(const Entry& entry, std::int64_t due, bool late) {
  {
    std::lock_guard lk(service_.inner()->settings);
    std::optional<VolumeRecord> r;
    try {
      r = service_.record(entry.org, entry.name);
    } catch (const Error&) {
      return;
    }
    // An anchor at or past the due time means the slot is taken: with anchor 100, due 100 returns
    // and due 160 goes on.
    if (!r || r->anchor >= due) return;
    // Saved before the snapshot is taken, so a failing snapshot uses up its slot instead of being
    // tried again and again. If the save fails, no snapshot is taken.
    r->anchor = due;
    try {
      VolumeBackups::save(service_.inner()->root, entry.org, entry.name, *r);
    } catch (const Error& e) {
      service_.print(fmt::format("kyv serve: volume {}: {}", entry.name, e.message()));
      return;
    }
  }
  // The lock was released with the block above, so a slow snapshot does not hold up changes to
  // settings.
  const Origin origin{"schedule", late ? RunTrigger::Missed : RunTrigger::Schedule, due};
  try {
    (void)service_.snapshot(entry.org, entry.name, NameChoice::scheduled(), origin);
  } catch (const Error& e) {
    const std::string error = e.message();
    try {
      auto& clk = *service_.inner()->clk;
      const RunStore store(service_.runs(entry.org, entry.name), clk);
      // Records the failure as a run of its own, under the same trigger and due time.
      auto [run, log] = store.start("snapshot", origin.trigger, origin.by, origin.scheduled_for, kRunsKept);
      log.line(fmt::format("kyv: {}", error));
      run.error = error;
      run.status = RunStatus::Failed;
      run.finish(kyv_apps::jobs::runs::now_ms(clk));
      log.close();
      run.output_bytes = log.total();
      store.save(run);
    } catch (const Error&) {
      // The event below still tells of it.
    }
    service_.event(entry.org, entry.name, "volume.snapshot.failed", "error",
                   fmt::format("snapshot of {} failed: {}", entry.name, error));
  }
}

void Schedule::advance(const Entry& entry, std::int64_t now) {
  std::lock_guard lk(service_.inner()->settings);
  try {
    auto r = service_.record(entry.org, entry.name);
    if (!r) return;
    // Set without comparing it to the old anchor, unlike in fire().
    r->anchor = now;
    VolumeBackups::save(service_.inner()->root, entry.org, entry.name, *r);
  } catch (const Error&) {
    // Missed slots leave no trace.
  }
}

}  // namespace kyv_apps::volume_backup::schedule

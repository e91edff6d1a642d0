#include "kyv_apps/volume_backup/model.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "kyv_apps/volume_backup/names.h"
#include "kyv_core/cron.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"

namespace kyv_apps::volume_backup::model {

namespace record = kyv_core::record;
using kyv_core::error::Error;

const record::Table<VolumeSettings>& VolumeSettings::table() {
  static const record::Table<VolumeSettings> t("VolumeSettings",
                                               {
                                                   record::field("schedule", &VolumeSettings::schedule)
                                                       .describe("Cron: five fields or @hourly, @daily, @weekly, "
                                                                 "@monthly, @yearly; empty or null: no schedule."),
                                                   record::field("timezone", &VolumeSettings::timezone)
                                                       .describe("UTC (default) or a fixed offset such as +02:00."),
                                                   record::field("keep", &VolumeSettings::keep)
                                                       .describe("Scheduled auto-* snapshots kept (default 7)."),
                                                   record::field("enabled", &VolumeSettings::enabled)
                                                       .describe("Default true. false: the schedule is kept but "
                                                                 "does not run."),
                                                   record::field("missed_grace", &VolumeSettings::missed_grace)
                                                       .describe("How late a slot missed while the daemon was down "
                                                                 "still runs (default 1h)."),
                                                   record::field("hook_timeout", &VolumeSettings::hook_timeout)
                                                       .describe("How long the pre-snapshot hook may run (default "
                                                                 "5m, at most 1h)."),
                                                   record::field("hook_required", &VolumeSettings::hook_required)
                                                       .describe("A failing hook stops the snapshot (default false: "
                                                                 "reported, and the snapshot taken)."),
                                               });
  return t;
}

const record::Table<VolumeRecord>& VolumeRecord::table() {
  static const record::Table<VolumeRecord> t("VolumeRecord", record::Unknown::Skip,
                                             {
                                                 record::field("settings", &VolumeRecord::settings).require(),
                                                 record::field("anchor", &VolumeRecord::anchor).require(),
                                                 record::field("created_at", &VolumeRecord::created_at).require(),
                                                 record::field("updated_at", &VolumeRecord::updated_at).require(),
                                             });
  return t;
}

const record::Table<Staged>& Staged::table() {
  static const record::Table<Staged> t("Staged", {
                                                     record::field("volume", &Staged::volume).require(),
                                                     record::field("device", &Staged::device).require(),
                                                     record::field("path", &Staged::path).require(),
                                                 });
  return t;
}

bool VolumeSettings::scheduled() const {
  return schedule && !kyv_core::flex::trim_white(*schedule).empty();
}

std::chrono::nanoseconds VolumeSettings::hook_time_limit() const {
  if (!hook_timeout) return std::chrono::seconds(300);
  auto d = kyv_core::flex::parse_duration(*hook_timeout);
  if (!d) throw Error::invalid(fmt::format("hook_timeout: {}", d.error()));
  if ((d->secs == 0 && d->nanos == 0) || d->secs > 3600 || (d->secs == 3600 && d->nanos > 0)) {
    throw Error::invalid("hook_timeout: more than 0s, at most 1h");
  }
  return d->to_nanos();
}

void VolumeSettings::validate() const {
  if (scheduled()) {
    const std::int32_t offset = kyv_core::cron::parse_offset(timezone.value_or("UTC"));
    (void)kyv_core::cron::Schedule::parse_in(*schedule, offset);
  }
  (void)hook_time_limit();
  if (missed_grace) {
    auto d = kyv_core::flex::parse_duration(*missed_grace);
    if (!d) throw Error::invalid(d.error());
  }
  if (keep < 1 || keep > 1000) throw Error::invalid("keep: 1 to 1000 snapshots");
}

VolumeSettings settings_from_value(const nlohmann::json& value) {
  return record::from_json_value<VolumeSettings>(value);
}
nlohmann::json settings_to_value(const VolumeSettings& settings) { return record::to_json_value(settings); }
VolumeRecord record_from_text(std::string_view text) { return record::from_json<VolumeRecord>(text); }
std::string record_to_text(const VolumeRecord& r) { return record::to_json_pretty(r); }

Staged staged(std::string_view volume, std::string_view stamp) {
  return Staged{fmt::format("{}-restore-{}", volume, stamp), fmt::format("kyv-restore-{}", stamp),
                fmt::format("/restore/{}", stamp)};
}

namespace {

// (time, name) newest first, equal times by name descending; the names past
// `keep`.
std::vector<std::string> beyond_keep(std::vector<std::pair<std::int64_t, std::string>> candidates,
                                     std::uint32_t keep) {
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second) > std::tie(b.first, b.second);
  });
  std::vector<std::string> out;
  for (std::size_t i = keep; i < candidates.size(); ++i) out.push_back(std::move(candidates[i].second));
  return out;
}

}  // namespace

std::vector<std::string> select_snapshot_prune(const std::vector<std::string>& names, std::uint32_t keep) {
  std::vector<std::pair<std::int64_t, std::string>> candidates;
  for (const auto& n : names) {
    if (!std::string_view(n).starts_with(names::auto_prefix)) continue;
    const auto t = kyv_core::cron::parse_compact_utc(std::string_view(n).substr(names::auto_prefix.size()));
    if (t) candidates.emplace_back(*t, n);
  }
  return beyond_keep(std::move(candidates), keep);
}

std::vector<std::string> select_volume_prune(std::string_view prefix, const std::vector<s3::Object>& objects,
                                             std::uint32_t keep) {
  std::vector<std::pair<std::int64_t, std::string>> candidates;
  for (const auto& o : objects) {
    if (auto p = names::parse_volume_key(prefix, o.key)) candidates.emplace_back(p->seconds, o.key);
  }
  return beyond_keep(std::move(candidates), keep);
}

}  // namespace kyv_apps::volume_backup::model

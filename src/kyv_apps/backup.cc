#include "kyv_apps/backup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_core/cron.h"
#include "kyv_core/error.h"
#include "kyv_core/record.h"

namespace kyv_apps::backup {

namespace fs = std::filesystem;
using kyv_core::error::Error;
using kyv_core::error::IoError;
namespace record = kyv_core::record;

// ---- the service ----

Backups Backups::open(fs::path root, kyv_apps::apps::Apps apps, Options options) {
  auto inner = std::make_shared<Inner>(std::move(root), std::move(apps));
  if (options.clock) inner->clk = options.clock;
  inner->volumes = options.volumes;
  inner->options = std::move(options);
  Backups backups(inner);
  for (const auto& org : kyv_apps::jobs::orgs(inner->root)) {
    try {
      for (const auto& b : backups.list(org)) backups.runs(org, b.spec.name).recover();
    } catch (const Error&) {
      // that org's schedules stay as they are; its restores are repaired
    }
    backups.restore_runs(org).recover();
  }
  return backups;
}

void Backups::set_scheduler(Scheduler scheduler) const {
  std::lock_guard l(inner_->scheduler_mu);
  inner_->scheduler = std::move(scheduler);
}

bool Backups::shutdown(std::chrono::nanoseconds bound) const {
  return inner_->threads.join_or_report(std::chrono::duration_cast<std::chrono::milliseconds>(bound));
}

void Backups::set_volumes(std::shared_ptr<const VolumeSide> volumes) const {
  std::lock_guard l(inner_->volumes_mu);
  inner_->volumes = std::move(volumes);
}

std::shared_ptr<const VolumeSide> Backups::volumes() const {
  std::lock_guard l(inner_->volumes_mu);
  return inner_->volumes;
}

void Backups::line(const std::string& text) const {
  if (inner_->options.line) {
    inner_->options.line(text);
    return;
  }
  std::string out = text + "\n";
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
}

std::int64_t Backups::now_secs() const {
  long long s = inner_->clk->unix_seconds();
  return s > 0 ? static_cast<std::int64_t>(s) : 0;
}

void Backups::wake() const {
  std::lock_guard l(inner_->scheduler_mu);
  inner_->scheduler.wake();
}

void Backups::hook(Point point) const {
  if (inner_->options.hook) inner_->options.hook(point);
}

// ---- paths ----

fs::path Backups::root(const OrgId& org) const { return kyv_apps::app::org_root(inner_->root, org) / "backups"; }

fs::path Backups::backup_path(const OrgId& org, std::string_view name) const {
  return root(org) / "schedules" / std::string(name) / "backup.json";
}

RunStore Backups::runs(const OrgId& org, std::string_view name) const {
  return RunStore(root(org) / "schedules" / std::string(name) / "runs", *inner_->clk);
}

fs::path Backups::dest_path(const OrgId& org, std::string_view name) const {
  return root(org) / "destinations" / fmt::format("{}.json", name);
}

RunStore Backups::restore_runs(const OrgId& org) const { return RunStore(root(org) / "restores" / "runs", *inner_->clk); }

// ---- schedules ----

std::vector<Backup> Backups::list(const OrgId& org) const {
  std::vector<Backup> out;
  const fs::path dir = root(org) / "schedules";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    throw Error::io(IoError::from_errno(ec.value()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path() / "backup.json";
    int err = 0;
    auto text = kyv_apps::app::read_file(path, &err);
    if (!text) continue;  // no file, or one that cannot be read: passed over
    try {
      out.push_back(record::from_json<Backup>(*text));
    } catch (const Error& e) {
      line(fmt::format("kyv serve: skipping {}: {}", path.string(), e.message()));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return a.spec.name < b.spec.name; });
  return out;
}

Backup Backups::get(const OrgId& org, std::string_view name) const {
  kyv_core::cron::validate_name("backup", name);
  int err = 0;
  auto text = kyv_apps::app::read_file(backup_path(org, name), &err);
  if (!text) {
    if (err == ENOENT) throw Error::not_found(fmt::format("backup {} in org {}", name, org.str()));
    throw Error::io(IoError::from_errno(err));
  }
  return record::from_json<Backup>(*text);
}

void Backups::save(const OrgId& org, const Backup& backup) const {
  kyv_apps::app::write_atomic(backup_path(org, backup.spec.name), record::to_json_pretty(backup));
}

void Backups::check_source(const OrgId& org, const BackupSpec& spec) const {
  if (spec.volume) {
    auto side = volumes();
    if (!side) throw Error::invalid("volume backups are not in this build yet");
    side->check_source(org, *spec.volume);
    return;
  }
  (void)database(org, spec.database);
}

Backup Backups::create(const OrgId& org, const BackupSpec& spec) const {
  spec.validate();
  check_source(org, spec);
  (void)destination_get(org, spec.destination);
  hook(Point::CreateChecked);
  std::lock_guard l(inner_->lock);
  struct stat st{};
  if (::stat(backup_path(org, spec.name).c_str(), &st) == 0) {
    throw Error::already_exists(fmt::format("backup {}", spec.name));
  }
  // Again under the lock: a destination deleted since the first look must
  // not be named by a new schedule.
  (void)destination_get(org, spec.destination);
  const std::int64_t now = now_secs();
  Backup backup{spec, static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(now), now};
  save(org, backup);
  wake();
  return backup;
}

Backup Backups::update(const OrgId& org, std::string_view name, const nlohmann::json& patch) const {
  std::lock_guard l(inner_->lock);
  Backup backup = get(org, name);
  nlohmann::json value = record::to_json_value(backup.spec);
  kyv_apps::app::merge_patch(value, patch);
  BackupSpec next;
  try {
    next = record::from_json_value<BackupSpec>(value);
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("backup {}: {}", name, e.message()));
  }
  if (next.name != backup.spec.name || next.database != backup.spec.database || next.volume != backup.spec.volume) {
    throw Error::invalid("a backup's name and what it backs up are fixed");
  }
  next.validate();
  (void)destination_get(org, next.destination);
  const std::int64_t now = now_secs();
  if (next.schedule != backup.spec.schedule || next.timezone != backup.spec.timezone ||
      (next.enabled && !backup.spec.enabled)) {
    backup.anchor = now;
  }
  backup.spec = std::move(next);
  backup.updated_at = static_cast<std::uint64_t>(now);
  save(org, backup);
  wake();
  return backup;
}

void Backups::remove(const OrgId& org, std::string_view name) const {
  std::lock_guard l(inner_->lock);
  (void)get(org, name);
  if (inner_->running->is_running(org, "backup", name)) throw Error::invalid(fmt::format("backup {} is running", name));
  std::error_code ec;
  fs::remove_all(root(org) / "schedules" / std::string(name), ec);
  if (ec) throw Error::io(IoError::from_errno(ec.value()));
}

std::pair<kyv_apps::app::App, kyv_apps::app::database::DatabaseSource> Backups::database(const OrgId& org,
                                                                                          std::string_view app) const {
  auto a = inner_->apps.get(org, app);
  const auto* src = a.spec.source.database();
  if (!src) throw Error::invalid(fmt::format("app {} is not a database", app));
  auto copy = *src;
  return {std::move(a), std::move(copy)};
}

std::vector<BackupFile> Backups::files(const OrgId& org, std::string_view name) const {
  Backup b = get(org, name);
  Destination d = destination_get(org, b.spec.destination);
  const std::string prefix = keys::backup_prefix(d, org.str(), b.spec.name);
  if (b.spec.volume) {
    auto side = volumes();
    if (!side) throw Error::invalid("volume backups are not in this build yet");
    return side->files(*this, org, d, prefix);
  }
  return files_at(org, d, prefix);
}

std::vector<BackupFile> Backups::list_files(const OrgId& org, const Destination& destination,
                                            const std::string& prefix, const KeyParser& parse) const {
  auto c = client(org, destination);
  std::vector<std::pair<std::int64_t, BackupFile>> found;
  for (const auto& o : c.list(prefix)) {
    BackupFile f;
    auto seconds = parse(o.key, f);
    if (!seconds) continue;
    f.key = o.key;
    f.size = o.size;
    f.taken_at = kyv_core::cron::rfc3339(*seconds);
    found.emplace_back(*seconds, std::move(f));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<BackupFile> out;
  out.reserve(found.size());
  for (auto& [_, f] : found) out.push_back(std::move(f));
  return out;
}

std::vector<BackupFile> Backups::files_at(const OrgId& org, const Destination& destination,
                                          const std::string& prefix) const {
  return list_files(org, destination, prefix,
                    [&prefix](const std::string& key, BackupFile& f) -> std::optional<std::int64_t> {
                      auto parsed = keys::parse_key(prefix, key);
                      if (!parsed) return std::nullopt;
                      f.engine = parsed->engine;
                      f.compression = parsed->compression;
                      return parsed->seconds;
                    });
}

std::optional<std::int64_t> Backups::next_run(const Backup& backup) const {
  if (!backup.spec.enabled) return std::nullopt;
  try {
    const auto offset = kyv_core::cron::parse_offset(backup.spec.timezone.value_or("UTC"));
    return kyv_core::cron::Schedule::parse_in(backup.spec.schedule, offset).next_after(backup.anchor);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// ---- the scheduler's view ----

std::vector<Entry> Backups::entries() {
  std::vector<Entry> out;
  for (const auto& org : kyv_apps::jobs::orgs(inner_->root)) {
    std::vector<Backup> listed;
    try {
      listed = list(org);
    } catch (const Error&) {
      continue;
    }
    for (const auto& b : listed) {
      if (!b.spec.enabled) continue;
      try {
        const auto offset = kyv_core::cron::parse_offset(b.spec.timezone.value_or("UTC"));
        auto schedule = kyv_core::cron::Schedule::parse_in(b.spec.schedule, offset);
        const auto grace = static_cast<std::int64_t>(kyv_core::cron::parse_grace(b.spec.missed_grace));
        out.push_back(Entry{org, b.spec.name, std::move(schedule), b.anchor, grace});
      } catch (const Error&) {
        continue;  // left out without a message
      }
    }
  }
  return out;
}

void Backups::fire(const Entry& entry, std::int64_t due, bool late) {
  Backup b;
  {
    std::lock_guard l(inner_->lock);
    try {
      b = get(entry.org, entry.name);
    } catch (const Error&) {
      return;
    }
    if (b.anchor >= due) return;  // that occurrence was fired already
    b.anchor = due;
    try {
      save(entry.org, b);
    } catch (const Error& e) {
      line(fmt::format("kyv serve: backup {}: {}", entry.name, e.message()));
      return;
    }
  }
  try {
    (void)start(entry.org, b.spec, late ? RunTrigger::Missed : RunTrigger::Schedule, "schedule", due);
  } catch (const Error& e) {
    line(fmt::format("kyv serve: backup {}: {}", entry.name, e.message()));
  }
}

void Backups::advance(const Entry& entry, std::int64_t now) {
  std::lock_guard l(inner_->lock);
  Backup b;
  try {
    b = get(entry.org, entry.name);
  } catch (const Error&) {
    return;
  }
  b.anchor = now;
  try {
    save(entry.org, b);
  } catch (const Error&) {
    // the next pass advances it again
  }
}

bool compatible(Engine dump, Engine target) {
  if (dump == target) return true;
  const auto mysqlish = [](Engine e) { return e == Engine::Mysql || e == Engine::Mariadb; };
  return mysqlish(dump) && mysqlish(target);
}

}  // namespace kyv_apps::backup

/*
 * Streams a volume to S3-compatible storage as one compressed object, by way of a short-lived
 * snapshot and a temporary volume copied from it. backup_once drives the whole path: it reserves a
 * second for the volume, runs the hook, takes the snapshot, has export_snapshot and copy_stream
 * move the data, checks the stored size and then prunes old objects. The snapshot, the copy and
 * the object key are named after that second, so exports of one volume are serialized through a
 * Slot kept in the service's Inner. Side passes calls on to these functions with the service it
 * holds.
 */
#include "kyv_apps/volume_backup/export.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "kyv_apps/backup/compress.h"
#include "kyv_apps/backup/keys.h"
#include "kyv_apps/s3/upload.h"
#include "kyv_apps/volume_backup/hook.h"
#include "kyv_apps/volume_backup/incus.h"
#include "kyv_apps/volume_backup/model.h"
#include "kyv_apps/volume_backup/names.h"
#include "kyv_core/cron.h"
#include "kyv_core/error.h"
#include "kyv_core/volume.h"

namespace kyv_apps::volume_backup::export_ {

using kyv_core::error::Error;
using kyv_core::error::IoKind;
namespace compress = kyv_apps::backup::compress;

namespace {

// One slot per (org, volume): held for a whole export, and the second of
// the last one taken.
struct Slot {
  std::mutex mu;
  // Starts below zero so that second 0, the lowest value the clamped clock gives, still counts as
  // unused. Read and written with mu held.
  std::int64_t last = -1;
};

std::shared_ptr<Slot> slot_of(const VolumeBackups& service, const OrgId& org, const std::string& volume) {
  auto& inner = *service.inner();
  std::lock_guard lk(inner.exports_mu);
  // The map holds shared_ptr<void>, so the cast below is right only while nothing but a Slot is
  // stored here. exports_mu covers just the lookup; waiting for a long export happens on the
  // slot's own mutex, so other volumes are not held up.
  auto& s = inner.exports[org.str() + "/" + volume];
  if (!s) s = std::make_shared<Slot>();
  return std::static_pointer_cast<Slot>(s);
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> copy_stream(kyv_core::client::stream::BodyReader& body, const Target& target) {
  // The data runs from body through the compressor into the upload. The compressor takes the
  // upload over and hands it back from finish.
  auto upload = target.client->upload(target.key, std::string(compress::content_type(target.compression)));
  auto writer = compress::compressor(target.compression, std::move(upload));
  std::vector<char> buf(kCopyBuffer, 0);
  std::uint64_t total = 0;
  for (;;) {
    std::size_t n = 0;
    try {
      n = body.read(buf.data(), buf.size());
    } catch (const Error& e) {
      // An interrupted read has delivered nothing and is simply tried again; other errors end the
      // export.
      if (const auto* io = e.cause(); io && io->kind == IoKind::Interrupted) continue;
      throw Error::invalid(fmt::format("reading the export: {}", e.message()));
    }
    if (n == 0) break;
    if (auto w = writer->write_all(std::string_view(buf.data(), n)); !w) {
      throw Error::invalid(fmt::format("upload: {}", w.error().text));
    }
    total += n;
  }
  // Checked before either finish, so an empty export is not completed as an object that looks like
  // a backup.
  if (total == 0) throw Error::invalid("the export was empty");
  // Two steps in this order: the compressor writes out what it still holds, then the upload
  // completes and reports the stored size. total counts the bytes before compression.
  auto finished = writer->finish();
  if (!finished) throw Error::invalid(fmt::format("compress: {}", finished.error().text));
  const std::uint64_t stored = finished->finish();
  return {total, stored};
}

std::pair<std::uint64_t, std::uint64_t> export_snapshot(const kyv_core::client::Client& client,
                                                        std::string_view pool, std::string_view volume,
                                                        std::string_view snapshot, std::string_view temporary,
                                                        const Target& target, RunLog& log,
                                                        kyv_core::clock::Clock& clk) {
  // The mark lets sweep_leftovers recognize the copy if the daemon stops before the cleanup below.
  incus::copy_from_snapshot(client, pool, volume, snapshot, temporary, {{std::string(incus::temporary_key), "true"}});
  std::optional<std::pair<std::uint64_t, std::uint64_t>> outcome;
  std::optional<Error> failure;
  try {
    auto body = incus::export_volume(client, pool, temporary, kBackupName, clk);
    outcome = copy_stream(body, target);
  } catch (const Error& e) {
    // Kept rather than thrown, so the cleanup runs after success and failure alike. The cleanup
    // only logs its own errors and cannot hide this one. body has ended with the try block, so the
    // stream is closed before its backup is deleted.
    failure = e;
  }
  try {
    incus::backup_delete(client, pool, temporary, kBackupName);
  } catch (const Error& e) {
    // Not found is expected when the export failed before the backup was made, so it is not
    // logged.
    if (!e.is_not_found()) log.line(fmt::format("kyv: deleting the export of {}: {}", temporary, e.message()));
  }
  try {
    incus::delete_volume(client, pool, temporary, clk);
  } catch (const Error& e) {
    log.line(fmt::format("kyv: deleting {}: {}", temporary, e.message()));
  }
  if (failure) throw *failure;
  return *outcome;
}

std::vector<std::string> prune(const kyv_apps::s3::Client& client, const std::string& prefix, std::uint32_t keep,
                               RunLog& log) {
  const auto objects = client.list(prefix);
  std::vector<std::string> out;
  // A key that cannot be removed is logged and left out of the result, so the run's detail lists
  // what was really deleted.
  for (const auto& key : model::select_volume_prune(prefix, objects, keep)) {
    try {
      client.remove(key);
      log.line(fmt::format("kyv: pruned {}", key));
      out.push_back(key);
    } catch (const Error& e) {
      log.line(fmt::format("kyv: prune {}: {}", key, e.message()));
    }
  }
  return out;
}

std::vector<BackupFile> files(const kyv_apps::backup::Backups& backups, const OrgId& org,
                              const Destination& destination, const std::string& prefix) {
  return backups.list_files(org, destination, prefix,
                            [&prefix](const std::string& key, BackupFile& f) -> std::optional<std::int64_t> {
                              // A key that does not read as a volume backup under this prefix
                              // gives nothing; otherwise the volume and compression come from the
                              // key itself, without fetching the object.
                              auto parsed = names::parse_volume_key(prefix, key);
                              if (!parsed) return std::nullopt;
                              f.volume = parsed->volume;
                              f.compression = parsed->compression;
                              return parsed->seconds;
                            });
}

nlohmann::json backup_once(const VolumeBackups& service, const kyv_apps::backup::Backups& backups,
                           const OrgId& org, const kyv_apps::backup::BackupSpec& spec, const std::string& volume,
                           RunLog& log) {
  auto& clk = *service.inner()->clk;
  const Destination destination = backups.destination_get(org, spec.destination);
  const auto s3 = backups.client(org, destination);
  const auto [client, pool] = service.org_pool(org);
  const auto info = kyv_core::volume::get(client, pool, volume);
  if (!info) throw Error::not_found(fmt::format("volume {} in pool {}", volume, pool));
  const VolumeSettings settings = VolumeBackups::load_settings(service.inner()->root, org, volume);
  const std::string prefix = kyv_apps::backup::keys::backup_prefix(destination, org.str(), spec.name);

  // Two schedules of one volume on one cron line take turns, and the
  // second waits for a second of its own.
  const auto slot = slot_of(service, org, volume);
  // Held until the function returns, so verification and pruning are covered too.
  std::lock_guard held(slot->mu);
  std::int64_t t = std::max<long long>(clk.unix_seconds(), 0);
  // If the last export took second 1000 and the clock still reads 1000, this sleeps in steps of
  // 100 ms until it reads 1001. Sharing a second would give both exports the same snapshot and
  // temporary volume names.
  while (t <= slot->last) {
    clk.sleep_for(std::chrono::milliseconds(100));
    t = std::max<long long>(clk.unix_seconds(), 0);
  }
  slot->last = t;

  const std::string key = names::volume_key(prefix, volume, t, spec.compression);
  // Taken after the wait, so the logged duration leaves out the time spent queuing but includes
  // the hook and the snapshot.
  const auto started = clk.now();
  const std::string stamp = kyv_core::cron::compact_utc(t);
  const std::string snapshot = std::string(names::backup_prefix) + stamp;

  VolumeBackups::allow_snapshots(client, org);
  const auto hooks = hook::pre_snapshot(client, *info, settings, "backup", snapshot, log);
  log.line(fmt::format("kyv: snapshotting {} as {}, exporting it to s3://{}/{}", volume, snapshot,
                       destination.bucket, key));
  // Outside the try: if this fails, there is no snapshot to delete.
  incus::snapshot_create(client, pool, volume, snapshot, "kyv backup");
  const std::string temporary = names::export_volume(volume, stamp);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> sizes;
  std::optional<Error> failure;
  try {
    sizes = export_snapshot(client, pool, volume, snapshot, temporary, Target{&s3, key, spec.compression}, log, clk);
  } catch (const Error& e) {
    failure = e;
  }
  try {
    // Runs whether or not the export worked. If it fails, the prefix and stamp in the name let the
    // sweep at a later start find the snapshot.
    incus::snapshot_delete(client, pool, volume, snapshot);
  } catch (const Error& e) {
    log.line(fmt::format("kyv: deleting snapshot {}: {}", snapshot, e.message()));
  }
  if (failure) throw *failure;
  const auto [read, stored] = *sizes;
  const double secs = std::chrono::duration<double>(clk.now() - started).count();
  log.line(fmt::format("kyv: uploaded {} bytes ({} before compression) in {:.1f}s", stored, read, secs));

  // Compares what the storage reports with what the upload counted. A missing object or another
  // size throws here, before prune, so older backups are not removed on the strength of a bad new
  // one.
  const auto length = s3.head(key);
  if (!length || *length != stored) {
    throw Error::invalid(fmt::format("verify {}: uploaded {} bytes, HEAD says {}", key, stored,
                                     length ? fmt::format("Some({})", *length) : std::string("None")));
  }
  log.line(fmt::format("kyv: verified: {} is {} bytes", key, *length));
  const auto pruned = prune(s3, prefix, spec.keep, log);

  nlohmann::json detail = nlohmann::json::object();
  detail["destination"] = destination.name;
  // Size before compression; "size" below is what was stored.
  detail["dump_bytes"] = read;
  detail["hooks"] = nlohmann::json::array();
  for (const auto& h : hooks) {
    nlohmann::json j{{"instance", h.instance}, {"status", hook::status_name(h.status)}};
    if (h.error) j["error"] = *h.error;
    detail["hooks"].push_back(std::move(j));
  }
  detail["key"] = key;
  detail["pruned"] = pruned;
  detail["size"] = stored;
  detail["volume"] = volume;
  return detail;
}

void Side::check_source(const OrgId& org, const std::string& volume) const {
  (void)service_.check_source(org, volume);
}

std::vector<BackupFile> Side::files(const kyv_apps::backup::Backups& backups, const OrgId& org,
                                    const Destination& destination, const std::string& prefix) const {
  // The namespace is spelled out because the member's name hides the free function; a plain call
  // would look up Side::files itself.
  return export_::files(backups, org, destination, prefix);
}

nlohmann::json Side::backup_once(const kyv_apps::backup::Backups& backups, const OrgId& org,
                                 const kyv_apps::backup::BackupSpec& spec, const std::string& volume,
                                 RunLog& log) const {
  return export_::backup_once(service_, backups, org, spec, volume, log);
}

}  // namespace kyv_apps::volume_backup::export_

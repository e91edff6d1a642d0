// Volume exports to backup destinations: a backup schedule whose source is
// a named volume snapshots it (after the pre-snapshot hook), copies the
// snapshot into a labelled temporary volume, has incusd export that copy,
// compresses the stream into the destination's bucket, checks the upload
// with HEAD, removes what it made in incusd and prunes the schedule's old
// objects. Exports of one (org, volume) run one at a time, each a second
// later than the one before, so their names in incusd never collide.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_apps/backup.h"
#include "kyv_apps/volume_backup.h"

namespace kyv_apps::volume_backup::export_ {

using kyv_apps::backup::BackupFile;
using kyv_apps::backup::Compression;
using kyv_apps::backup::Destination;
using kyv_apps::jobs::RunLog;

// The backup made of the temporary copy in incusd.
inline constexpr std::string_view kBackupName = "kyv";
// The copy loop's one buffer.
inline constexpr std::size_t kCopyBuffer = 256 * 1024;

// Where an export goes.
struct Target {
  const kyv_apps::s3::Client* client = nullptr;
  std::string key;
  Compression compression = Compression::Gzip;
};

// An export's body compressed into the target's bucket and checked there:
// (bytes read, bytes stored).
std::pair<std::uint64_t, std::uint64_t> copy_stream(kyv_core::client::stream::BodyReader& body, const Target& target);

// Copies `snapshot` of `volume` into `temporary`, exports it and streams
// the export into the bucket: (bytes read from incusd, bytes stored). The
// backup and the temporary volume are removed whatever happened once the
// copy was made.
std::pair<std::uint64_t, std::uint64_t> export_snapshot(const kyv_core::client::Client& client,
                                                        std::string_view pool, std::string_view volume,
                                                        std::string_view snapshot, std::string_view temporary,
                                                        const Target& target, RunLog& log,
                                                        kyv_core::clock::Clock& clk);

// The volume backups under the prefix beyond the newest `keep`, deleted;
// a failed delete is logged and pruning goes on.
std::vector<std::string> prune(const kyv_apps::s3::Client& client, const std::string& prefix, std::uint32_t keep,
                               RunLog& log);

// The volume backup objects under the prefix, newest first.
std::vector<BackupFile> files(const kyv_apps::backup::Backups& backups, const OrgId& org,
                              const Destination& destination, const std::string& prefix);

// One export of the schedule's volume; the run's detail.
nlohmann::json backup_once(const VolumeBackups& service, const kyv_apps::backup::Backups& backups,
                           const OrgId& org, const kyv_apps::backup::BackupSpec& spec, const std::string& volume,
                           RunLog& log);

// The volume side the database backups service calls.
class Side : public kyv_apps::backup::VolumeSide {
 public:
  explicit Side(VolumeBackups service) : service_(std::move(service)) {}
  void check_source(const OrgId& org, const std::string& volume) const override;
  std::vector<BackupFile> files(const kyv_apps::backup::Backups& backups, const OrgId& org,
                                const Destination& destination, const std::string& prefix) const override;
  nlohmann::json backup_once(const kyv_apps::backup::Backups& backups, const OrgId& org,
                             const kyv_apps::backup::BackupSpec& spec, const std::string& volume,
                             RunLog& log) const override;

 private:
  VolumeBackups service_;
};

}  // namespace kyv_apps::volume_backup::export_

// The records of backups: a schedule's settings (`BackupSpec`), the stored
// schedule (`Backup`, the file backup.json), an S3 destination
// (`Destination`: where, and the names of the two org secrets that hold its
// key pair, never the keys), and one stored backup object as shown to
// callers (`BackupFile`). Settings records refuse keys they do not know;
// the stored wrapper skips them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kyv_apps/app/database.h"
#include "kyv_apps/backup/compress.h"
#include "kyv_core/record.h"

namespace kyv_apps::backup::compress {
// "gzip", "zstd", "none"; gzip by default.
const kyv_core::record::WordList<Compression>& word_list(Compression);
}  // namespace kyv_apps::backup::compress

namespace kyv_apps::backup::records {

using compress::Compression;
using kyv_apps::app::database::Engine;

std::string default_region();

struct BackupSpec {
  std::string name;
  std::string database;  // empty: no database
  std::optional<std::string> volume;
  std::string destination;
  std::string schedule;
  std::optional<std::string> timezone;  // absent: UTC
  std::uint32_t keep = 7;
  Compression compression = Compression::Gzip;
  bool enabled = true;
  std::optional<std::string> missed_grace;

  // The first refusal (Invalid) of the record alone; whether the database,
  // volume and destination exist is the service's concern.
  void validate() const;

  bool operator==(const BackupSpec&) const = default;
  static const kyv_core::record::Table<BackupSpec>& table();
};

struct Backup {
  BackupSpec spec;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::int64_t anchor = 0;

  bool operator==(const Backup&) const = default;
  static const kyv_core::record::Table<Backup>& table();
};

struct Destination {
  std::string name;
  std::string endpoint;
  std::string region = default_region();
  std::string bucket;
  std::string prefix;
  bool path_style = false;
  std::string access_key_secret;
  std::string secret_key_secret;
  bool allow_local = false;
  std::uint64_t created_at = 0;

  bool operator==(const Destination&) const = default;
  static const kyv_core::record::Table<Destination>& table();
};

struct BackupFile {
  std::string key;
  std::uint64_t size = 0;
  std::string taken_at;  // RFC 3339 UTC
  std::optional<Engine> engine;
  std::optional<std::string> volume;
  Compression compression = Compression::Gzip;

  bool operator==(const BackupFile&) const = default;
  static const kyv_core::record::Table<BackupFile>& table();
};

}  // namespace kyv_apps::backup::records

// The names of the custom volumes and snapshots that volume backups take and
// make, and the object keys of exported volumes in a bucket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_apps/backup/compress.h"

namespace kyv_apps::volume_backup::names {

using kyv_apps::backup::compress::Compression;

// The prefixes of the snapshots the system makes itself.
inline constexpr std::string_view auto_prefix = "auto-";
inline constexpr std::string_view manual_prefix = "manual-";
inline constexpr std::string_view backup_prefix = "kyv-backup-";

// 1 to 128 of letters, digits, "_", "-" and ".", not starting with "." or
// "-"; Invalid otherwise.
void validate_volume_name(std::string_view name);

// 1 to 63 of the same, starting with a letter or digit, and not one of the
// system's own ("auto-*", "kyv-backup-*"); Invalid otherwise.
void validate_snapshot_name(std::string_view name);

// "{prefix}{volume}-{stamp}.volume.tar{suffix}" for an export taken at
// `seconds`.
std::string volume_key(std::string_view prefix, std::string_view volume, std::int64_t seconds,
                       Compression compression);

struct ParsedVolumeKey {
  std::string volume;
  std::int64_t seconds = 0;
  Compression compression = Compression::None;
  bool operator==(const ParsedVolumeKey&) const = default;
};

// What an exported volume's key says; nothing when it is not one directly
// under the prefix. The last ".volume.tar" counts, so a volume whose own
// name holds it still parses.
std::optional<ParsedVolumeKey> parse_volume_key(std::string_view prefix, std::string_view key);

// "{volume}-backup-{stamp}": the temporary copy an export is taken of.
std::string export_volume(std::string_view volume, std::string_view stamp);

}  // namespace kyv_apps::volume_backup::names

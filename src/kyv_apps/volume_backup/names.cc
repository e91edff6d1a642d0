/*
 * Builds and reads back the names a volume goes by: its own, its snapshots', and the key of its
 * export in a bucket. The two validators throw on the first broken rule and return nothing.
 * volume_key and parse_volume_key are a pair that share the tar suffix and the stamp's form, so a
 * change to one needs the same change in the other.
 */
#include "kyv_apps/volume_backup/names.h"

#include <fmt/format.h>

#include "kyv_core/cron.h"
#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_apps::volume_backup::names {

using kyv_core::error::Error;

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

constexpr std::string_view tar_suffix = ".volume.tar";

}  // namespace

void validate_volume_name(std::string_view name) {
  // The emptiness test comes first because front() needs at least one character. The loop can only
  // turn ok false, so an empty name stays refused.
  bool ok = !name.empty() && name.size() <= 128 && name.front() != '.' && name.front() != '-';
  for (char c : name) ok = ok && name_char(c);
  if (!ok) {
    throw Error::invalid(fmt::format(
        "volume {}: up to 128 characters of letters, digits, _, - and ., not starting with . or -",
        kyv_core::text::quote(name)));
  }
}

void validate_snapshot_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 63 && alnum(name.front());
  for (char c : name) ok = ok && name_char(c);
  if (!ok) {
    throw Error::invalid(
        fmt::format("snapshot {}: up to 63 characters of letters, digits, _, - and ., starting with a letter or digit",
                    kyv_core::text::quote(name)));
  }
  // "manual-" is not refused here, so a caller may pick such a name.
  if (name.starts_with(auto_prefix) || name.starts_with(backup_prefix)) {
    throw Error::invalid(fmt::format("snapshot {}: {}* and {}* names are kyv's own", kyv_core::text::quote(name),
                                     auto_prefix, backup_prefix));
  }
}

std::string volume_key(std::string_view prefix, std::string_view volume, std::int64_t seconds,
                       Compression compression) {
  // The prefix is joined as it stands, so it must bring its own trailing slash.
  return fmt::format("{}{}-{}{}{}", prefix, volume, kyv_core::cron::compact_utc(seconds), tar_suffix,
                     kyv_apps::backup::compress::suffix(compression));
}

std::optional<ParsedVolumeKey> parse_volume_key(std::string_view prefix, std::string_view key) {
  if (!key.starts_with(prefix)) return std::nullopt;
  std::string_view rest = key.substr(prefix.size());
  if (rest.find('/') != std::string_view::npos) return std::nullopt;
  const auto at = rest.rfind(tar_suffix);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view tail = rest.substr(at + tar_suffix.size());
  Compression compression;
  if (tail.empty()) {
    compression = Compression::None;
  } else if (tail == ".gz") {
    compression = Compression::Gzip;
  } else if (tail == ".zst") {
    compression = Compression::Zstd;
  } else {
    return std::nullopt;
  }
  // At least one byte of name, "-", then the 16-byte stamp.
  if (at < 18 || rest[at - 17] != '-') return std::nullopt;
  // For "db" the suffix starts at 19: the dash is at 19 - 17 = 2, the stamp fills 3 to 18, and the
  // name is the first 2 bytes. Dashes within the name do no harm, as the count runs from the
  // right.
  const auto seconds = kyv_core::cron::parse_compact_utc(rest.substr(at - 16, 16));
  if (!seconds) return std::nullopt;
  return ParsedVolumeKey{std::string(rest.substr(0, at - 17)), *seconds, compression};
}

std::string export_volume(std::string_view volume, std::string_view stamp) {
  return fmt::format("{}-backup-{}", volume, stamp);
}

}  // namespace kyv_apps::volume_backup::names

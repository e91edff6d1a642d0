// Where a schedule's objects live in its destination's bucket and what a
// dump's key says: "<prefix>/<org>/<schedule>/<app>-<stamp>.<engine><suffix>".
// Reading a key back and choosing what to prune are pure functions: keys
// from a listing may hold any bytes, and what is not recognised (volume
// backups, test objects, other files) is never pruned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_apps/backup/records.h"
#include "kyv_apps/s3.h"

namespace kyv_apps::backup::keys {

using records::Compression;
using records::Destination;
using records::Engine;

// "{prefix}/{org}/{schedule}/", the destination's prefix trimmed of "/"
// at both ends, or "{org}/{schedule}/" when that is empty.
std::string backup_prefix(const Destination& destination, std::string_view org, std::string_view schedule);

// "{prefix}{name}-{stamp}.{engine}{suffix}" for a dump started at `seconds`.
std::string object_key(std::string_view prefix, std::string_view name, std::int64_t seconds, Engine engine,
                       Compression compression);

struct ParsedKey {
  std::string name;
  std::int64_t seconds = 0;
  Engine engine;
  Compression compression = Compression::None;
  bool operator==(const ParsedKey&) const = default;
};

// What a dump's key says; nothing when it is not a dump directly under the
// prefix.
std::optional<ParsedKey> parse_key(std::string_view prefix, std::string_view key);

// The keys of recognised dumps beyond the newest `keep`, newest first (equal
// stamps ordered by key, descending).
std::vector<std::string> select_prune(std::string_view prefix, const std::vector<s3::Object>& objects,
                                      std::uint32_t keep);

}  // namespace kyv_apps::backup::keys

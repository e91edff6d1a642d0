// The identity database kyv.db: opened and hardened (0700 directory, 0600
// file, write-ahead log, busy timeout, foreign keys) and migrated.
#pragma once

#include <cstdint>
#include <filesystem>

#include "kyv_core/sqlite.h"

namespace kyv_server::auth::db {

// The newest schema this program understands.
inline constexpr std::int64_t kSchemaVersion = 7;

// Opens or creates the file and brings its schema up to date; AuthError on
// failure.
kyv_core::sqlite::Db open(const std::filesystem::path& path);
void migrate(const kyv_core::sqlite::Db& db);
// The largest version in schema_version, 0 when there is none.
std::int64_t version(const kyv_core::sqlite::Db& db);

}  // namespace kyv_server::auth::db

// Loading a stored dump into a database's running container: the restore
// command fed from a byte reader on a writer thread while its output goes
// to the run log. The rest of a restore (the request's checks, its record,
// a new database's creation and the event) is Backups::restore in
// restore.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kyv_apps/backup/records.h"
#include "kyv_apps/jobs/runs.h"
#include "kyv_core/client.h"
#include "kyv_core/client/stream.h"
#include "kyv_core/org.h"

namespace kyv_apps::backup::restore {

// The size of each piece handed to the command's standard input.
inline constexpr std::size_t kPiece = 262144;

struct RestoreOptions {
  // The command; empty: the engine's restore command.
  std::vector<std::string> argv;
  std::chrono::nanoseconds limit = std::chrono::seconds(43200);
};

// Runs the engine's restore command in the instance with the dump on its
// standard input and KYV_SOURCE_DB set; gives the bytes sent. A command
// that stops reading while dump bytes remain fails, whatever its status:
// the database would hold only part of the dump.
std::uint64_t restore_from(const kyv_core::client::Client& client, const kyv_core::org::OrgId& org,
                           const std::string& instance, records::Engine engine, const std::string& source_db,
                           kyv_core::client::stream::ByteSource& reader, jobs::runs::RunLog& log,
                           const RestoreOptions& options = {});

}  // namespace kyv_apps::backup::restore

// One dump of a database streamed from its running container through a
// compressor into a multipart upload: the step of a backup run that talks
// to incusd and the bucket. The rest of a run (its record, verification,
// pruning and event) is Backups::start and the run thread in run.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kyv_apps/backup/records.h"
#include "kyv_apps/jobs/runs.h"
#include "kyv_apps/s3.h"
#include "kyv_core/client.h"
#include "kyv_core/clock.h"
#include "kyv_core/org.h"

namespace kyv_apps::backup::run {

struct DumpOptions {
  // The command; empty: the engine's dump command.
  std::vector<std::string> argv;
  // How long the command has after SIGTERM before it is cancelled.
  std::chrono::nanoseconds term_grace = std::chrono::seconds(30);
  std::chrono::nanoseconds limit = std::chrono::seconds(43200);
  kyv_core::clock::Clock* clock = nullptr;  // null: the system clock
};

// Runs the dump in the instance and uploads what it writes to standard
// output under `key`; its standard error goes to the log. Gives (bytes
// dumped, bytes uploaded). A failed dump leaves no object: the unfinished
// upload aborts itself.
std::pair<std::uint64_t, std::uint64_t> dump_to(const kyv_core::client::Client& client,
                                                const kyv_core::org::OrgId& org, const std::string& instance,
                                                records::Engine engine, const kyv_apps::s3::Client& s3,
                                                const std::string& key, records::Compression compression,
                                                jobs::runs::RunLog& log, const DumpOptions& options = {});

}  // namespace kyv_apps::backup::run

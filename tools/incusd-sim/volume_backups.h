// Custom-volume snapshots and backups: snapshot files kept beside the
// volume, volume-only backup tars laid out as incusd lays them out, copies
// from a snapshot and imports of such a tar.
#pragma once

#include <filesystem>
#include <string>

#include "router.h"
#include "state.h"

namespace incusd_sim {

void register_volume_backups(Router& r);

// Where a snapshot's files live.
std::filesystem::path snapshot_dir(const State& st, const Volume& v, const std::string& snapshot);

// The files a copy "source" ({type copy, pool, name "vol" or "vol/snap"})
// names; 404 when it names nothing. State lock held.
std::filesystem::path copy_source_dir(State& st, const std::string& project, const Json& source);

// POST .../volumes/custom with an application/octet-stream body: a new
// volume from a backup tar, named by X-Incus-name (else the index's name).
Response volume_import(Ctx& c);

// Drops a volume's snapshot files and backup files (the volume is deleted).
void drop_volume_extras(State& st, const Volume& v);

}  // namespace incusd_sim

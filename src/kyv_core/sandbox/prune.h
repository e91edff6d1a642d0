// Deleting sandboxes whose project directory on the host is gone.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/clock.h"
#include "kyv_core/sandbox/progress.h"

namespace kyv_core::sandbox {

// One sandbox found by the prune.
struct PruneItem {
  std::string name;
  std::string path;  // the label's value
  bool deleted = false;

  nlohmann::ordered_json serialize() const;  // {"name", "path", "deleted"}
  bool operator==(const PruneItem&) const = default;
};

// Whether a host path is known to be gone: only "no such file" and "not a
// directory" count. A path that cannot be examined (no permission, an I/O
// error, a stale mount) is not gone.
bool path_is_gone(const std::string& path);

// The sandboxes of the client's project whose label holds an absolute path
// that is gone, in name order; deleted (with force) unless `dry_run`. A
// listing or delete failure is thrown; deletions done so far stay done.
std::vector<PruneItem> prune_missing_path(const client::Client& client, std::string_view label, bool dry_run,
                                          const Progress& progress, clock::Clock& clk = clock::system());

}  // namespace kyv_core::sandbox

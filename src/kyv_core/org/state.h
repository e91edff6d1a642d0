// What a deleted org leaves under the state root: its directory is moved
// out of "orgs/", so an org made later under the same name starts empty
// while what the old one kept can still be read by an operator.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "kyv_core/org.h"

namespace kyv_core::org::state {

// The directory deleted orgs are moved into: "<root>/deleted-orgs". No org
// directory lives there, so no service that walks "orgs/" reads it.
std::filesystem::path deleted_dir(const std::filesystem::path& root);

// Moves the org's state directory to "deleted-orgs/<org>-<UTC stamp>" (with
// "-2", "-3", ... when that is taken) and answers where it went; none when
// the org has no directory, and for the default org, whose state is the
// root itself. Io when the move fails.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& root, const OrgId& org,
                                               std::int64_t now_seconds);

}  // namespace kyv_core::org::state

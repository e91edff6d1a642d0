// The planner: the wanted state against incusd's instance, as ordered steps.
// Conservative: it never removes a configuration key, never changes what
// incusd fixes at creation, and leaves unknown devices alone unless asked.
#pragma once

#include <optional>
#include <vector>

#include "kyv_core/plan/action.h"
#include "kyv_core/plan/actual.h"
#include "kyv_core/plan/desired.h"
#include "kyv_core/plan/owner.h"

namespace kyv_core::plan {

// A copy in which "readonly", "shift" and "nat" equal to "false" are gone and
// a disk's "source" and "path" lose trailing "/" (a lone "/" stays).
Props normalize(const Props& props);

// Whether incusd's device already is the wanted one; a searched port also
// matches a listen port up to `search` above the wanted one.
bool device_matches(const DesiredDevice& want, const Props& have);

// The plan; Invalid when a missing volume is external. `missing_volumes`:
// the desired volumes incusd lacks; `prune_devices`: remove incusd devices
// the wanted state does not account for.
SandboxPlan diff(const Desired& desired, const std::optional<Actual>& actual,
                 const std::vector<VolumeKey>& missing_volumes, bool prune_devices);

}  // namespace kyv_core::plan

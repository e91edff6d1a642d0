#include "kyv_core/plan/diff.h"

#include "kyv_core/error.h"

namespace kyv_core::plan {

Props normalize(const Props& props) { return props; }

bool device_matches(const DesiredDevice&, const Props&) { throw error::Error::invalid("not yet"); }

SandboxPlan diff(const Desired&, const std::optional<Actual>&, const std::vector<VolumeKey>&, bool) {
  throw error::Error::invalid("not yet");
}

}  // namespace kyv_core::plan

// What the guest runtime does for the state machinery outside it.
#include "exec.h"
#include "runtimes.h"
#include "state.h"

namespace incusd_sim {

void stop_instance_runtime(State&, const std::string& project, const std::string& name) {
  end_guest_sessions(project, name);
  runtime::stop(project, name);
}

}  // namespace incusd_sim

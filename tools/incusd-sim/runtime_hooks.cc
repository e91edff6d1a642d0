// What the guest runtime does for the state machinery outside it.
#include <filesystem>

#include "exec.h"
#include "runtimes.h"
#include "state.h"

namespace incusd_sim {

void instance_stopped(State& st, Instance& inst, const std::string& action) {
  const std::string project = inst.project, name = inst.name;
  inst.status = "Stopped";
  end_guest_sessions(project, name);
  runtime::stop(project, name);
  const std::string url = State::url("/1.0/instances/" + name, project);
  st.lifecycle(action, url, project);
  if (inst.ephemeral) {
    st.erase_instance(project, name);
    std::error_code ec;
    std::filesystem::remove_all(st.instance_dir(project, name), ec);
    st.lifecycle("instance-deleted", url, project);
  }
}

}  // namespace incusd_sim

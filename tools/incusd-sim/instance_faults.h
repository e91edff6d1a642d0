// Fault switches that change what an instance does rather than what the
// server answers: a start that fails although the instance runs, an
// instance that stops by itself after its start.
#pragma once

#include <string>

#include "operations.h"

namespace incusd_sim {

// Wraps the work of a state change (PUT .../state) with the faults that
// match the request: "start_error_running" (action start: the instance
// starts, the operation fails with the fault's message) and "self_stop"
// (actions start and restart: delay_ms after a successful start the
// instance stops by itself). Callers hold the state lock.
void wrap_start_faults(Ctx& c, const std::string& action, const std::string& project, const std::string& name,
                       OpSpec& spec);

}  // namespace incusd_sim

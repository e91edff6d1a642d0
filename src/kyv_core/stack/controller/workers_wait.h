// A wait for the workers of a stack that `Controller::remove` told to stop
// without waiting: whoever removed the stack under a lock waits here after
// releasing it.
#pragma once

#include <string>

#include "kyv_core/clock.h"
#include "kyv_core/stack/controller/controller.h"

namespace kyv_core::stack::controller {

// Waits up to `limit` (real time) for every worker of the qualified stack
// to have ended, woken the moment the last one does; true when none runs.
bool wait_workers_ended(const Controller& controller, const std::string& stack, clock::Duration limit);

}  // namespace kyv_core::stack::controller

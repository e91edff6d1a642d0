// Waiting for a guest's systemd to finish starting, apart from the command
// that asks, so that the wait can be driven by a fake clock.
#pragma once

#include <functional>
#include <string_view>

#include "kyv_core/clock.h"
#include "kyv_core/exec.h"

namespace kyv_core::supervise::wait {

// Calls `attempt` (one `systemctl is-system-running --wait`) until it
// prints running, degraded or maintenance, pausing 500ms between tries;
// NotReady (check "systemd") once more than 119 whole seconds have passed.
void for_systemd(std::string_view instance, const std::function<exec::ExecOutput()>& attempt, clock::Clock& clk);

}  // namespace kyv_core::supervise::wait

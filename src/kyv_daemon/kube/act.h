// The act tools of the instance view: an app restarted rolling, an app
// scaled (its record and its running stack), and one instance replaced
// (a replica, recreated by the controller in its slot) or restarted in
// place (a sandbox).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kyv_core/clock.h"
#include "kyv_daemon/kube.h"
#include "kyv_daemon/kube/args.h"

namespace kyv_daemon::daemon::kube::act {

nlohmann::json app_restart(const DaemonRef& d, const RestartArgs& args, const Caller& caller);
nlohmann::json app_scale(const DaemonRef& d, const ScaleArgs& args, const Caller& caller);
nlohmann::json instance_restart(const DaemonRef& d, const InstanceRestartArgs& args, const Caller& caller,
                                kyv_core::clock::Clock& clock = kyv_core::clock::system());

// app_restart, app_scale, instance_restart.
void register_tools(kyv_server::server::mcp::Registry& r, const DaemonRef& d, const tools::Ann& ann);

}  // namespace kyv_daemon::daemon::kube::act

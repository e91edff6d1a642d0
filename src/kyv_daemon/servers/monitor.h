// The fleet as the host monitor reads it: the server records, each one's
// last heartbeat health, and a request to its agent's internal routes.
#pragma once

#include <memory>

#include "kyv_daemon/host_monitor.h"

namespace kyv_server::servers {
class Servers;
}

namespace kyv_daemon::daemon::servers {

std::shared_ptr<const host_monitor::Fleet> monitor_fleet(std::shared_ptr<const kyv_server::servers::Servers> fleet);

}  // namespace kyv_daemon::daemon::servers

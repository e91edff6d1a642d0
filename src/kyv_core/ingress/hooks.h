// The stack controller's observer as the ingress implements it, and the
// pure pieces of the hooks.
#pragma once

#include <memory>
#include <string>

#include "kyv_core/net.h"

namespace kyv_core::stack::controller {
class Observer;
}

namespace kyv_core::ingress {
class Manager;
}

namespace kyv_core::ingress::hooks {

// The observer the controller is given: every call goes to the manager.
std::shared_ptr<stack::controller::Observer> observer_of(std::shared_ptr<Manager> manager);

// How the edge lists a replica's upstreams: "10.0.0.5:" or "[fd00::5]:".
std::string upstream_prefix(const net::IpAddr& replica);

}  // namespace kyv_core::ingress::hooks

// Published ports inside an org: an org publishes host ports through its
// stacks, so a sandbox may only carry the UDP forwarders the org allows it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_core/org.h"

namespace kyv_core::org::udp {

// Passes without an org. In an org every proxy device (by name, in name
// order) must be a host-side NAT UDP forwarder to udp:0.0.0.0:PORT, and only
// with `allow_udp`; any other is refused (Invalid).
void check_proxies(std::string_view name, const std::optional<OrgId>& org,
                   const std::map<std::string, std::map<std::string, std::string>>& devices, bool allow_udp);

}  // namespace kyv_core::org::udp

// The destination side of the backups service (Backups::destination_* and
// Backups::client live in destinations.cc) and the rule that keeps org
// admins from pointing the daemon at this host or a private network.
#pragma once

#include <string_view>

#include "kyv_core/net.h"

namespace kyv_apps::backup::destinations {

// Whether the endpoint ("http://host:port", "host", "[::1]:9000"...)
// resolves to any address the outbound guard refuses with private targets
// off: loopback, unspecified, link-local, private and shared ranges, the
// IPv4-mapped forms of those. A name that does not resolve is not local.
// `resolver` empty: the system's.
bool is_local_endpoint(std::string_view endpoint, const kyv_core::net::Resolver& resolver = {});

}  // namespace kyv_apps::backup::destinations

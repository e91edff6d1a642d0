// Reading the facts of one operation from incusd and the host.
#pragma once

#include "kyv_core/client.h"
#include "kyv_core/plan/host_facts.h"

namespace kyv_core::sandbox {

// The pools, incusd's capabilities and version, the subordinate id ranges,
// the path map, the process's ids, the project with its org and the local
// registry's address. Failures of the requests are thrown; no partial facts.
plan::HostFacts host_facts(const client::Client& client);

}  // namespace kyv_core::sandbox

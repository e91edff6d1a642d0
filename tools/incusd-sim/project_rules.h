// What incusd checks of an instance against its project: the NICs' networks
// and ACLs (they must exist, addresses inside the subnet and free),
// restricted projects' device and network rules, and the project's limits.
#pragma once

#include <optional>
#include <string>

#include "state.h"

namespace incusd_sim {

// `candidate` is the instance as it would be (new or changed); the checks
// see it in place of the stored one of that name. Throw HttpError(400) in
// incusd's words.
void check_instance_nics(State& st, const Instance& candidate);
void check_project_limits(State& st, const Instance& candidate);
// restricted.containers.nesting/.interception, .devices.disk(.paths), .devices.proxy.
void check_restricted_features(State& st, const Instance& candidate);

// A project's limits against what it holds now, when its config changes.
void check_project_usage(State& st, const std::string& project, const Json& new_config);

}  // namespace incusd_sim

// Checks of configuration maps and devices against incusd's option
// metadata (incus_config_keys.inc), so unknown keys are refused as incusd
// refuses them.
#pragma once

#include "http.h"

namespace incusd_sim {

// Throw HttpError(400) naming the first unknown key or bad value.
void check_instance_config(const Json& config);  // instances and profiles
void check_project_config(const Json& config);
void check_devices(const Json& devices);

}  // namespace incusd_sim

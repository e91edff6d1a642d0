// Checks of configuration maps and devices against incusd's option
// metadata (incus_config_keys.inc), so unknown keys are refused as incusd
// refuses them.
#pragma once

#include <string>

#include "http.h"

namespace incusd_sim {

// Throw HttpError(400) naming the first unknown key or bad value.
void check_instance_config(const Json& config);  // instances and profiles
void check_project_config(const Json& config);
// A virtual machine's disk of a custom volume (pool and source) may go
// without a path: a block volume it sees as a disk.
void check_devices(const Json& devices, bool vm = false);
void check_network_config(const std::string& type, const Json& config);  // networks of that type
void check_acl_config(const Json& config);

// A request's map of strings (config): a copy, empty when it is not an
// object; 400 naming a value that is not a string.
Json string_map(const Json& j);

}  // namespace incusd_sim

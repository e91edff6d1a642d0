// Makes an org on incusd, or changes an existing one, as one unit: the
// network ACL "kyv-ORG", the bridge in project default, the project
// "kyv-ORG" with its limits and settings, and its default profile.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/org/info.h"

namespace kyv_core::org::ensure {

// Creates the org when it does not exist, else applies the options given.
// Refuses a "kyv-ORG" project that is not marked as the org.
OrgInfo ensure(const client::Client& client, const OrgId& org, const OrgOptions& options, const Progress& progress);

// The egress rules of the org's ACL: the public IPv4 space, each
// exception and the org's own subnet (when known).
nlohmann::json acl_rules(const std::vector<Egress>& exceptions, const std::optional<std::string>& subnet);

// The ranges the public IPv4 space leaves out: private and shared address
// space, loopback, link-local, "this network" and multicast and above.
std::vector<std::string> public_ipv4();

}  // namespace kyv_core::org::ensure

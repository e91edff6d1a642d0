// What the org tools offer the rest of the daemon before they register:
// the list of the orgs that exist.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kyv_core/client.h"

namespace kyv_daemon::daemon::orgs {

using ExistingFn = std::shared_ptr<const std::function<std::expected<std::vector<std::string>, std::string>()>>;

// The host's orgs, sorted and without duplicates, or why they cannot be
// read. (The orgs a fleet places on other servers join here.)
ExistingFn existing_fn(kyv_core::client::Client client);

}  // namespace kyv_daemon::daemon::orgs

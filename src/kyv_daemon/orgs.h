// What the org tools offer the rest of the daemon before they register:
// the list of the orgs that exist.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kyv_core/client.h"
#include "kyv_server/auth/ops.h"

namespace kyv_server::servers {
class Servers;
}

namespace kyv_daemon::daemon::orgs {

// How long each server of a fleet may take to say which of its orgs exist.
inline constexpr std::chrono::seconds kServerLimit{5};

struct Existing {
  // Sorted, without duplicates.
  std::vector<std::string> orgs;
  // Servers that did not answer in time (or that the heartbeats mark
  // unreachable): their placed orgs are listed all the same.
  std::vector<kyv_server::auth::ops::OrgListing::Unanswered> unreachable;
};

using ExistingFn = std::shared_ptr<const std::function<std::expected<Existing, std::string>()>>;

// The host's orgs and, with a fleet, the orgs placed on its servers that
// their agents still hold, every server asked at once within `limit`; or
// why the host's own cannot be read.
ExistingFn existing_fn(kyv_core::client::Client client, std::shared_ptr<const kyv_server::servers::Servers> fleet = nullptr,
                       std::chrono::milliseconds limit = kServerLimit);

// The same as the accounts' `me` takes it: a failure is the program's error.
kyv_server::auth::ops::OrgLister org_lister(ExistingFn existing);

}  // namespace kyv_daemon::daemon::orgs

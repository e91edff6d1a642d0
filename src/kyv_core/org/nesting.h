// Nesting inside an org: only the org's workspace may run containers inside
// its sandbox, and only when a superadmin allows it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_core/org.h"

namespace kyv_core::client {
struct Client;
}

namespace kyv_core::org::nesting {

// Passes without an org or with `allow_nesting`; otherwise "security.nesting"
// and "security.syscalls.intercept.*" keys are refused (Invalid).
void check_config(std::string_view name, const std::optional<OrgId>& org,
                  const std::map<std::string, std::string>& config, bool allow_nesting);

// Allows or blocks nesting (and the system call interception it needs) in
// the org's project, recorded in "user.kyv.nesting" for OrgInfo's
// allow_nesting. An org that does not exist is NotFound "org {}".
void set(const kyv_core::client::Client& client, const OrgId& org, bool allow);

}  // namespace kyv_core::org::nesting

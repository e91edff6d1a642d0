// The incus client of one org: its sandboxes live in the project
// "kyv-ORG", the built-in org's too ("kyv-default").
#pragma once

#include "kyv_core/client.h"
#include "kyv_core/org.h"

namespace kyv_core::org {

// A copy of `base` bound to the org's project; never fails.
kyv_core::client::Client client(const kyv_core::client::Client& base, const OrgId& org);

}  // namespace kyv_core::org

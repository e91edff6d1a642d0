// The daemon's side of the egress proxy beside `kyv_egress::prepare`
// (which reads `--egress-pin` and `--egress-ca` and holds the secret
// source): the check that a policy names only secrets the org has.
#pragma once

#include "kyv_core/org.h"
#include "kyv_core/secrets.h"
#include "kyv_core/spec/sandbox.h"

namespace kyv_daemon::daemon::egress {

// Every secret the specification's egress names is in the org.
void check_secrets(const kyv_core::secrets::Secrets& secrets, const kyv_core::org::OrgId& org,
                   const kyv_core::spec::SandboxSpec& spec);

}  // namespace kyv_daemon::daemon::egress

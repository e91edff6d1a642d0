// The seam between the sandbox engine and egress control: planning compiles
// a sandbox's egress field into its network, NIC and configuration; apply
// makes the host side exist; readiness puts the CA into the guest; removal
// tears it all down.
#pragma once

#include <string_view>

#include "kyv_core/client.h"
#include "kyv_core/egress/plumb.h"
#include "kyv_core/egress/policy.h"
#include "kyv_core/plan/desired.h"
#include "kyv_core/sandbox/progress.h"

namespace kyv_core::egress {

// Pure: names, the compiled policy, the instance's keys and device "eth0".
// Throws the policy's Invalid errors.
plan::EgressContribution contribute(const policy::EgressSpec& egress, std::string_view project,
                                    std::string_view instance);
// The CA (when secrets are bound), then the network plumbing.
void before_apply(const client::Client& client, const plumb::Plumbing& plumbing, const sandbox::Progress& progress);
// Installs the sandbox's CA in the guest when secrets are bound.
void after_ready(const client::Client& client, const plumb::Plumbing& plumbing);

// Hands the three steps and the planning hook to the engine, for the rest
// of the process. Every program that applies sandboxes calls it at start.
void register_hooks();

}  // namespace kyv_core::egress

// Workspace ports served through the ingress: their routes, the check made
// before a port is published, and the set the applier serves with the
// stacks' routes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/ingress/domain.h"
#include "kyv_core/net.h"
#include "kyv_core/org.h"

namespace kyv_core::stack {
struct StackDef;
}

namespace kyv_core::ingress::extra {

// The route of one workspace port: owner ("workspace:NAME", "port-PORT"),
// path "/", always HTTPS. Invalid with the rule that refuses it.
domain::Route workspace_route(const org::OrgId& org, std::string_view workspace, std::uint16_t port,
                              std::string_view host, const std::optional<net::IpAddr>& public_ip);

// What the admission check reads, copied out of the manager's state.
struct CheckInput {
  std::vector<std::string> org_domains;  // the candidate's org's allowed suffixes
  std::vector<std::shared_ptr<const stack::StackDef>> defs;
  std::vector<domain::Claim> claims;
  std::vector<domain::ExtraRoute> extras;
  std::optional<net::IpAddr> public_ip;
  std::uint64_t now = 0;
};

// Whether the route would be served if it were added now: Invalid with the
// org's refusal, or "domain conflict: ..." when it loses to another route.
// Other services' broken entries never fail it; the candidate's own earlier
// route (a port published again) does not compete with it.
void check_extra(const domain::Route& candidate, const CheckInput& input);

// Replaces `current` with `next` unless they are equal; whether it changed,
// so the caller wakes the applier only then.
bool replace(std::vector<domain::ExtraRoute>& current, std::vector<domain::ExtraRoute> next);

// The claims a pass keeps though no route of theirs came in: those of orgs
// whose settings could not be read, and workspace ports' claims until the
// workspaces have handed over their first set of routes.
domain::Held held_claims(std::set<std::string> failed_orgs, bool extras_known);

}  // namespace kyv_core::ingress::extra

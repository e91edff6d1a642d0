/*
 * Turns a workspace port into a route and tests whether that route would win its host.
 * workspace_route runs the port through domain::validate as a list of one entry, and check_extra
 * puts the result up against the other routes in domain::resolve. Both throw on refusal, and what
 * they know of the server comes in through their arguments.
 */
#include "kyv_core/ingress/extra.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/text.h"

namespace kyv_core::ingress::extra {

using error::Error;

domain::Route workspace_route(const org::OrgId& org, std::string_view workspace, std::uint16_t port,
                              std::string_view host, const std::optional<net::IpAddr>& public_ip) {
  if (port == 0) throw Error::invalid("port must be 1-65535");
  spec::DomainSpec entry;
  entry.host = std::string(host);
  entry.port = port;
  domain::validate(fmt::format("port {}", port), {entry});

  domain::Route r;
  r.org = org.str();
  r.stack = fmt::format("workspace:{}", workspace);
  r.service = fmt::format("port-{}", port);
  r.host = text::to_lower_ascii(text::trim(host));
  if (r.host == "auto") {
    if (!public_ip) {
      throw Error::invalid("host: auto needs the server's public address (kyv serve --ingress-public-ip)");
    }
    const auto* v4 = std::get_if<net::Ipv4Addr>(&*public_ip);
    if (!v4) throw Error::invalid("host: auto needs an IPv4 public address");
    // Unlike domain::auto_host, a label of 64 or more characters is refused, not shortened. Port
    // 3000 of workspace dev in org acme gives "3000-dev-acme".
    std::string label = fmt::format("{}-{}-{}", port, workspace, org.str());
    if (label.size() >= 64) {
      throw Error::invalid(fmt::format("port {}: {} is too long for a generated name; give a host", port, label));
    }
    std::uint32_t a = v4->value;
    r.host = fmt::format("{}.{}-{}-{}-{}.{}", label, a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff,
                         domain::kWildcardDns);
    r.is_auto = true;
  } else if (r.host.starts_with("*.")) {
    // domain::validate accepts wildcards, so they have to be refused here.
    throw Error::invalid(fmt::format("port {}: a workspace port is one hostname, not a wildcard", port));
  }
  r.port = port;
  r.tls = true;
  return r;
}

void check_extra(const domain::Route& candidate, const CheckInput& input) {
  if (!candidate.is_auto && !domain::allowed(candidate.host, input.org_domains)) {
    throw Error::invalid(domain::not_allowed(candidate.host, candidate.org, input.org_domains));
  }
  std::vector<domain::Route> routes{candidate};
  for (const auto& def : input.defs) {
    if (!def) continue;
    for (const auto& [service, spec] : def->file.services) {
      if (spec.domains.empty()) continue;
      try {
        auto more = domain::routes_for(def->org, def->name, service, spec.domains, input.public_ip);
        routes.insert(routes.end(), more.begin(), more.end());
      } catch (const Error&) {
        // Another service's broken entries are its own refusal, not this one's.
      }
    }
  }
  // An earlier route of the same owner would clash with the candidate on an equal host and path,
  // so it is left out.
  for (const auto& e : input.extras) {
    if (e.route.owner() != candidate.owner()) routes.push_back(e.route);
  }
  // A candidate without a claim is walked after the claimed routes and loses to them; one
  // published before keeps its seniority through its claim.
  auto res = domain::resolve(routes, input.claims, input.now);
  for (const auto& c : res.conflicts) {
    if (c.route.owner() == candidate.owner()) throw Error::invalid(fmt::format("domain conflict: {}", c.message));
  }
}

bool replace(std::vector<domain::ExtraRoute>& current, std::vector<domain::ExtraRoute> next) {
  // The comparison includes the order, so the same routes in another order count as a change.
  if (current == next) return false;
  current = std::move(next);
  return true;
}

domain::Held held_claims(std::set<std::string> failed_orgs, bool extras_known) {
  // The set is moved into the function, which can therefore outlive this call.
  return [failed = std::move(failed_orgs), extras_known](const domain::Claim& c) {
    return failed.contains(c.org) || (!extras_known && c.stack.starts_with("workspace:"));
  };
}

}  // namespace kyv_core::ingress::extra

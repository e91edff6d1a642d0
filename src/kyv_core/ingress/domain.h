// The rules a service's domain entries follow: host names, path prefixes,
// redirects and the entry list as a whole; the routes they become, and which
// of several routes that want one host wins. Pure functions of their
// arguments: the applier, the pre-deploy check, the status and the workspace
// routes all reach the same verdict on the same inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kyv_core/net.h"
#include "kyv_core/org.h"
#include "kyv_core/spec/domain.h"

namespace kyv_core::ingress::domain {

// The public wildcard-DNS service generated hosts live under: any name
// ending in "A-B-C-D.sslip.io" resolves to A.B.C.D.
inline constexpr std::string_view kWildcardDns = "sslip.io";

// One wanted route. The owner is (org, stack, service); `stack` is the plain
// stack name, or "workspace:NAME" for a workspace port.
struct Route {
  std::string org;
  std::string stack;
  std::string service;
  std::string host;  // lower case, maybe "*.domain"
  std::string path = "/";
  std::optional<std::string> redirect;  // set: every request is redirected, no port
  std::optional<std::uint16_t> port;
  bool tls = true;
  bool strip_prefix = false;
  bool www_alias = false;  // the generated "www." redirect of a bare name
  bool is_auto = false;    // generated for host: auto; exempt from the org's domains

  bool operator==(const Route&) const = default;
  // "scheme://host[:port]path"; the port shows when given and not the
  // scheme's default.
  std::string url(std::optional<std::uint16_t> https_port, std::optional<std::uint16_t> http_port) const;
  std::tuple<std::string, std::string, std::string> owner() const { return {org, stack, service}; }
};

// Who holds a host and path, since when (seconds since the epoch).
struct Claim {
  std::string host;
  std::string path;
  std::string org;
  std::string stack;
  std::string service;
  std::uint64_t since = 0;

  bool operator==(const Claim&) const = default;
  bool matches(const Route& r) const {
    return host == r.host && path == r.path && org == r.org && stack == r.stack && service == r.service;
  }
};

struct Conflict {
  Route route;
  std::string message;
  bool operator==(const Conflict&) const = default;
};

struct Resolution {
  std::vector<Route> routes;
  std::vector<Conflict> conflicts;
  std::vector<Claim> claims;  // one per accepted route, then the held ones
};

// A served workspace port: its route and the workspace's address.
struct ExtraRoute {
  Route route;
  std::optional<net::IpAddr> address;
  bool operator==(const ExtraRoute&) const = default;
};

// The bare message of the first broken host rule, nothing when it holds.
std::optional<std::string> check_host(std::string_view host);
// The normalised prefix ("/" for none), or the bare message of the rule.
// Returns the message through `error` and an empty path when it fails.
std::string normalize_path(const std::optional<std::string>& path, std::optional<std::string>* error);
// Invalid "service {}: domain {}: {}" at the first entry that breaks a rule.
void validate(std::string_view service, const std::vector<spec::DomainSpec>& domains);

// The routes of one service's entries, each entry's "www." alias before it.
// Invalid as `validate`, or when host: auto has no usable public address.
std::vector<Route> routes_for(const org::OrgId& org, std::string_view stack, std::string_view service,
                              const std::vector<spec::DomainSpec>& domains,
                              const std::optional<net::IpAddr>& public_ip);
// "SERVICE-STACK-ORG.A-B-C-D.<wildcard dns>", the label shortened with a hash
// when it would not be a DNS label. Invalid for an IPv6 address.
std::string auto_host(const org::OrgId& org, std::string_view stack, std::string_view service,
                      const net::IpAddr& public_ip);
// Whether the org's allowed-domain suffixes let it serve the host.
bool allowed(std::string_view host, const std::vector<std::string>& domains);
// Why an org may not serve a host outside its allowed-domain suffixes.
std::string not_allowed(std::string_view host, std::string_view org, const std::vector<std::string>& domains);
// Equal hosts, or a wildcard and a name exactly one label under its domain.
bool overlaps(std::string_view a, std::string_view b);
// Whether a redirect target names only an origin, so the request's URI is
// appended to it.
bool redirect_keeps_path(std::string_view target);

// Claims the caller counts as held though no route of theirs was passed in
// (their org could not be read this time, say): they keep their place in
// the order, refuse later claimants as an accepted route would, and are
// kept in the result.
using Held = std::function<bool(const Claim&)>;

// The oldest claim wins each host (across orgs, overlapping wildcards
// included) and each host and path (within an org); the rest are conflicts.
Resolution resolve(const std::vector<Route>& routes, const std::vector<Claim>& claims, std::uint64_t now,
                   const Held& held = {});

}  // namespace kyv_core::ingress::domain

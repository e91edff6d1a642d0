// Callers of every kind for the authorization tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kyv_server/auth/principal.h"
#include "kyv_server/auth/superadmin.h"
#include "kyv_server/server/mcp/caller.h"

namespace kyv_daemon::testing {

using kyv_server::auth::Principal;
using kyv_server::auth::PrincipalKind;
using kyv_server::auth::Role;
using kyv_server::server::mcp::Caller;
using Memberships = std::vector<std::pair<std::string, Role>>;

inline Caller local() { return Caller{Caller::Local{1000}}; }

inline Caller superadmin() {
  kyv_server::auth::SuperadminSource src{kyv_server::auth::SuperadminSource::Token{3, "ops"}};
  return Caller{Caller::Superadmin{kyv_server::auth::superadmin::Superadmin::synthetic(src)}};
}

inline Caller access(std::string email) {
  kyv_server::server::access::Identity id{"sub-1", std::move(email), std::nullopt};
  return Caller{Caller::Access{id}};
}

inline Caller of_access(kyv_server::server::access::Identity id) { return Caller{Caller::Access{std::move(id)}}; }

inline Caller unauthenticated() {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(40000);
  inet_pton(AF_INET, "203.0.113.5", &in.sin_addr);
  return Caller{Caller::Unauthenticated{
      kyv_server::server::http::SocketAddr::of(reinterpret_cast<const sockaddr*>(&in), sizeof in)}};
}

inline Principal principal(const Memberships& ms, bool platform_admin = false) {
  Principal p;
  p.user.id = 7;
  p.user.email = "ann@example.com";
  p.user.name = "Ann";
  for (const auto& [org, role] : ms) p.memberships.emplace_back(kyv_core::org::OrgId::parse(org), role);
  p.kind.v = PrincipalKind::Session{11};
  p.platform_admin = platform_admin;
  return p;
}

inline Caller of(Principal p) { return Caller{Caller::Principal{std::make_shared<const Principal>(std::move(p))}}; }

inline Caller session(const Memberships& ms, bool platform_admin = false) { return of(principal(ms, platform_admin)); }

inline Caller token(std::vector<std::string> scopes, const Memberships& ms, bool platform_admin = false) {
  Principal p = principal(ms, platform_admin);
  p.kind.v = PrincipalKind::ApiToken{5, "ci", std::nullopt, std::move(scopes)};
  return of(std::move(p));
}

inline Caller workspace(const std::string& org) {
  return of(Principal::workspace(kyv_core::org::OrgId::parse(org), "dev", Role::Member));
}

}  // namespace kyv_daemon::testing

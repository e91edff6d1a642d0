// The caller the control plane asserts to an agent: a plain statement in
// the Authorization header, believed only on the mutual-TLS connection that
// only the control plane's client identity can make.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kyv_core/org.h"
#include "kyv_server/auth/principal.h"
#include "kyv_server/server/mcp/caller.h"

namespace kyv_server::servers::wire {

using kyv_core::org::OrgId;

struct Assertion {
  std::string email;
  std::string name;
  std::string via;
  std::optional<std::string> token_name;
  std::optional<OrgId> token_org;
  std::vector<std::string> scopes;
  std::vector<std::pair<OrgId, auth::Role>> orgs;
  bool platform_admin = false;

  static Assertion control_plane();
  // None for a caller that cannot be asserted (an edge identity naming no
  // principal).
  static std::optional<Assertion> for_caller(const server::mcp::Caller& caller);
  // Forbidden "not a control-plane assertion" / "a malformed assertion[: ...]".
  static Assertion from_header(std::string_view value);

  // The compact JSON text, keys in declaration order.
  std::string json() const;
  // "KyvAssert " and the unpadded base64url of json().
  std::string header() const;
  auth::Principal principal() const;
  bool operator==(const Assertion&) const = default;
};

}  // namespace kyv_server::servers::wire

#include "kyv_server/auth/ops.h"

#include <algorithm>

#include "kyv_server/auth/error.h"

namespace kyv_server::auth::ops {

void may_change_accounts(const Principal& caller) {
  if (caller.kind.get<PrincipalKind::Workspace>()) {
    throw AuthError::forbidden("a workspace token has no reach into accounts, members, invitations, tokens or keys");
  }
  if (const auto* t = caller.kind.get<PrincipalKind::ApiToken>()) {
    // A token without scopes is unrestricted.
    if (!t->scopes.empty() && std::find(t->scopes.begin(), t->scopes.end(), "admin") == t->scopes.end()) {
      throw AuthError::forbidden(
          "this token's scopes do not cover changing accounts, tokens or members (it needs admin)");
    }
  }
}

}  // namespace kyv_server::auth::ops

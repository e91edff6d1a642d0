// The account operations' shared checks, used by the accounts routes and
// the account tools alike, so both surfaces apply one rule.
#pragma once

#include "kyv_server/auth/principal.h"

namespace kyv_server::auth::ops {

// Whether the caller may change accounts at all: not with a workspace
// token, nor with a scoped API token that lacks "admin". Throws Forbidden.
void may_change_accounts(const Principal& caller);

}  // namespace kyv_server::auth::ops

// What every query of the accounts store shares: SQLite failures as the
// store's Db error, and the column readers that validate what they read.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>

#include "kyv_core/sqlite.h"
#include "kyv_server/auth/error.h"
#include "kyv_server/auth/principal.h"

namespace kyv_server::auth::sql {

// The wrapper's last failure on `db` as the store's Db error.
AuthError db_error(const kyv_core::sqlite::Db& db);

// Runs `f`, turning the wrapper's errors into the store's Db error.
template <class F>
auto guard(const kyv_core::sqlite::Db& db, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const kyv_core::error::Error&) {
    throw db_error(db);
  }
}

// The seven user columns, in the order `user_row` reads them.
inline constexpr std::string_view kUserCols =
    "u.id, u.email, u.name, u.platform_admin, u.created_at, u.disabled, u.password_hash IS NOT NULL";

User user_row(const kyv_core::sqlite::Stmt& st, int first);
OrgId org_col(const kyv_core::sqlite::Stmt& st, int col);
std::optional<OrgId> opt_org_col(const kyv_core::sqlite::Stmt& st, int col);
Role role_col(const kyv_core::sqlite::Stmt& st, int col);

// Whether an error is a constraint violation (UNIQUE, FOREIGN KEY, ...).
bool is_constraint(const AuthError& e);

}  // namespace kyv_server::auth::sql

namespace kyv_server::auth::sql {

// Adds the org's row unless it exists.
void ensure_org_tx(const kyv_core::sqlite::Db& db, const OrgId& org, std::int64_t now);
// Conflict when the user is the org's only owner; `verb` is "demote" or
// "remove".
void refuse_last_owner(const kyv_core::sqlite::Db& db, const OrgId& org, std::int64_t user_id,
                       std::string_view verb);

}  // namespace kyv_server::auth::sql

/*
 * Turns SQLite rows and failures into the accounts store's own types. The column readers expect a
 * statement already standing on a row; stored text that does not parse surfaces as a Db error, not
 * as a caller's bad input. The last two functions are steps of a larger write: they open no
 * transaction themselves, so the caller decides what commits together.
 */
#include "kyv_server/auth/sql.h"

#include <fmt/format.h>

namespace kyv_server::auth::sql {

AuthError db_error(const kyv_core::sqlite::Db& db) {
  return AuthError::db(db.last_code(), db.last_message());
}

// Reads by position from `first`, so a query that appends its own columns finds them from `first +
// 7`.
User user_row(const kyv_core::sqlite::Stmt& st, int first) {
  User u;
  u.id = st.column_int64(first);
  u.email = st.column_text(first + 1);
  u.name = st.column_text(first + 2);
  u.platform_admin = st.column_int64(first + 3) != 0;
  u.created_at = st.column_int64(first + 4);
  u.disabled = st.column_int64(first + 5) != 0;
  u.has_password = st.column_int64(first + 6) != 0;
  return u;
}

OrgId org_col(const kyv_core::sqlite::Stmt& st, int col) {
  const auto text = st.column_text(col);
  try {
    return OrgId::parse(text);
  } catch (const kyv_core::error::Error& e) {
    // Code 0 because no SQLite call failed; the stored value did not parse.
    throw AuthError::db(0, fmt::format("column {}: {}", col, e.message()));
  }
}

std::optional<OrgId> opt_org_col(const kyv_core::sqlite::Stmt& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  return org_col(st, col);
}

Role role_col(const kyv_core::sqlite::Stmt& st, int col) {
  try {
    return role::parse(st.column_text(col));
  } catch (const AuthError& e) {
    throw AuthError::db(0, fmt::format("column {}: {}", col, e.message()));
  }
}

bool is_constraint(const AuthError& e) { return e.is_constraint(); }

}  // namespace kyv_server::auth::sql

namespace kyv_server::auth::sql {

// A repeated call keeps the first `created_at`.
void ensure_org_tx(const kyv_core::sqlite::Db& db, const OrgId& org, std::int64_t now) {
  kyv_core::sqlite::Stmt st(db,
                            "INSERT INTO orgs (name, created_at) VALUES (?1, ?2) ON CONFLICT (name) DO NOTHING");
  st.text(1, org.str()).int64(2, now).run();
}

void refuse_last_owner(const kyv_core::sqlite::Db& db, const OrgId& org, std::int64_t user_id,
                       std::string_view verb) {
  kyv_core::sqlite::Stmt role(db, "SELECT role = 'owner' FROM memberships WHERE user_id = ?1 AND org = ?2");
  role.int64(1, user_id).text(2, org.str());
  // A non-member or a non-owner passes, since no owner would be lost.
  if (!role.step() || role.column_int64(0) == 0) return;
  kyv_core::sqlite::Stmt count(db, "SELECT COUNT(*) FROM memberships WHERE org = ?1 AND role = 'owner'");
  count.text(1, org.str());
  // The count includes this user: 2 owners pass, 1 throws.
  if (count.step() && count.column_int64(0) <= 1) {
    throw AuthError::conflict(fmt::format(
        "cannot {} the last owner of org {}; make someone else owner first", verb, org.str()));
  }
}

}  // namespace kyv_server::auth::sql

// Invitations, password resets and password changes.
#include <fmt/format.h>

#include "kyv_server/auth/store.h"
#include "kyv_server/auth/unicode.h"

namespace kyv_server::auth {

using kyv_core::sqlite::Db;
using kyv_core::sqlite::Stmt;
using kyv_core::sqlite::Transaction;
using nlohmann::ordered_json;

namespace {

// invitation_row reads these columns by position, so the order here and the offsets there must
// change together.
constexpr std::string_view kInvitationCols =
    "id, org, email, role, invited_by, created_at, expires_at, accepted_at";

// Reads eight columns in a row, starting at first. A query that puts a column of its own in front
// passes 1, as the lookup by secret does with token_hash.
Invitation invitation_row(const Stmt& st, int first) {
  Invitation inv;
  inv.id = st.column_int64(first);
  inv.org = sql::org_col(st, first + 1);
  inv.email = st.column_text(first + 2);
  inv.role = sql::role_col(st, first + 3);
  inv.invited_by = st.column_opt_int64(first + 4);
  inv.created_at = st.column_int64(first + 5);
  inv.expires_at = st.column_int64(first + 6);
  inv.accepted_at = st.column_opt_int64(first + 7);
  return inv;
}

}  // namespace

// Empty optional fields are written as null rather than left out, so each invitation has the same
// keys, in the order assigned here.
ordered_json Invitation::to_json() const {
  ordered_json j;
  j["id"] = id;
  j["org"] = org.str();
  j["email"] = email;
  j["role"] = std::string(role::name(role));
  j["invited_by"] = invited_by ? ordered_json(*invited_by) : ordered_json(nullptr);
  j["created_at"] = created_at;
  j["expires_at"] = expires_at;
  j["accepted_at"] = accepted_at ? ordered_json(*accepted_at) : ordered_json(nullptr);
  return j;
}

// Makes an invitation that replaces any open one for the same org and address, so the older link
// stops working, while accepted rows stay. The table gets the token's digest and not its text, so
// the text returned here cannot be read back from it later.
NewInvitation AuthStore::create_invitation(std::optional<std::int64_t> inviter, const OrgId& org,
                                           std::string_view email, Role role) {
  const auto e = normalize_email(email);
  auto tok = secret::new_token(secret::TokenKind::Invitation);
  const auto now = clock_();
  Invitation inv;
  inv.org = org;
  inv.email = e;
  inv.role = role;
  inv.invited_by = inviter;
  inv.created_at = now;
  inv.expires_at = now + capped_secs(config_.invitation_secs);
  inv.id = with_db([&](const Db& db) {
    // The delete and the insert belong to one transaction, so a failed insert does not cost the
    // invitee the earlier invitation.
    Transaction tx(db);
    sql::ensure_org_tx(db, org, now);
    Stmt del(db, "DELETE FROM invitations WHERE org = ?1 AND email = ?2 AND accepted_at IS NULL");
    del.text(1, org.str()).text(2, e).run();
    Stmt ins(db,
             "INSERT INTO invitations (token_hash, org, email, role, invited_by, created_at, expires_at) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    ins.blob(1, secret::digest_view(tok.digest))
        .text(2, org.str())
        .text(3, e)
        .text(4, role::name(role))
        .opt_int64(5, inviter)
        .int64(6, now)
        .int64(7, inv.expires_at)
        .run();
    // Has to be read before another insert runs on this connection, since SQLite reports the
    // latest one.
    const auto id = db.last_insert_rowid();
    tx.commit();
    return id;
  });
  return NewInvitation{std::move(tok.text), std::move(inv)};
}

// Finds the open invitation a secret stands for. A malformed, unknown, accepted or expired secret
// gives the same empty result, so the caller cannot tell these cases apart.
std::optional<Invitation> AuthStore::invitation(std::string_view secret) const {
  // Text that cannot be an invitation token is turned away before it is hashed or looked up.
  if (!secret::has_shape(secret::TokenKind::Invitation, secret)) return std::nullopt;
  const auto digest = secret::hash_token(secret);
  auto row = with_db([&](const Db& db) -> std::optional<std::pair<std::string, Invitation>> {
    Stmt st(db, fmt::format("SELECT token_hash, {} FROM invitations WHERE token_hash = ?1", kInvitationCols));
    st.blob(1, secret::digest_view(digest));
    if (!st.step()) return std::nullopt;
    return std::make_pair(std::string(st.column_blob(0)), invitation_row(st, 1));
  });
  if (!row) return std::nullopt;
  const auto now = clock_();
  // The expiry second itself is already too late: with expires_at at 100, the invitation counts at
  // 99 and no longer at 100.
  if (!secret::equal_ct(row->first, secret::digest_view(digest)) || row->second.accepted_at ||
      now >= row->second.expires_at) {
    return std::nullopt;
  }
  return std::move(row->second);
}

std::vector<Invitation> AuthStore::list_invitations(const OrgId& org) const {
  const auto now = clock_();
  return with_db([&](const Db& db) {
    // Uses the same bounds as invitation(), so an entry is listed just as long as its secret can
    // be accepted.
    Stmt st(db, fmt::format("SELECT {} FROM invitations WHERE org = ?1 AND accepted_at IS NULL AND "
                            "expires_at > ?2 ORDER BY id",
                            kInvitationCols));
    st.text(1, org.str()).int64(2, now);
    std::vector<Invitation> out;
    while (st.step()) out.push_back(invitation_row(st, 0));
    return out;
  });
}

bool AuthStore::revoke_invitation(const OrgId& org, std::int64_t id) {
  return with_db([&](const Db& db) {
    // Matching the org as well as the id keeps one org from deleting another's invitation by its
    // number. An accepted invitation is not touched, and the result is then false.
    Stmt st(db, "DELETE FROM invitations WHERE id = ?1 AND org = ?2 AND accepted_at IS NULL");
    st.int64(1, id).text(2, org.str()).run();
    return db.changes() > 0;
  });
}

// Accepts for someone who is not signed in. If no user has the invited address, the name and
// password make a new account; otherwise the password must be that account's own and the name is
// ignored. Nothing about the invitation is written before finish_accept, which tests again that it
// is still open.
Accepted AuthStore::accept_invitation(std::string_view secret, std::string_view name,
                                      std::string_view password) {
  auto inv = invitation(secret);
  if (!inv) throw AuthError::invalid_token("invitation");
  struct Row {
    std::int64_t id;
    std::optional<std::string> hash;
    bool disabled;
  };
  const auto row = with_db([&](const Db& db) -> std::optional<Row> {
    Stmt st(db, "SELECT id, password_hash, disabled FROM users WHERE email = ?1");
    st.text(1, inv->email);
    if (!st.step()) return std::nullopt;
    return Row{st.column_int64(0), st.column_opt_text(1), st.column_int64(2) != 0};
  });
  if (!row) {
    auto n = clean_name(name);
    auto hash = hash_pw(password);
    return finish_accept(*inv, false, 0, n, hash);
  }
  // Checking an existing account's password is a sign-in attempt: it
  // draws on that address's sign-in allowance, so an inviter cannot guess
  // the invitee's password through the invitation.
  if (auto retry = login_email_.take(inv->email, static_cast<double>(clock_()))) {
    throw AuthError::rate_limited(*retry);
  }
  // An account can exist without a password. The check against the dummy hash has its result
  // thrown away; it does the work of a real check, so that a quick answer does not give such an
  // account away.
  if (!row->hash) {
    (void)check_pw(password, dummy_hash());
    throw AuthError::invalid_credentials();
  }
  // The password is checked before the disabled flag is read, so a disabled account gets the same
  // answer after the same work.
  if (!check_pw(password, *row->hash) || row->disabled) {
    throw AuthError::invalid_credentials();
  }
  return finish_accept(*inv, true, row->id, std::nullopt, std::nullopt);
}

// Accepts for a user who is already signed in, so no password is asked for. The account's address
// must be the invited one, which keeps a link that was passed on from adding somebody else.
Accepted AuthStore::accept_invitation_as(std::string_view secret, std::int64_t user_id) {
  auto inv = invitation(secret);
  if (!inv) throw AuthError::invalid_token("invitation");
  const auto u = user(user_id);
  if (u.email != inv->email) {
    throw AuthError::forbidden(
        fmt::format("this invitation is for {}, and you are signed in as {}", inv->email, u.email));
  }
  return finish_accept(*inv, true, user_id, std::nullopt, std::nullopt);
}

// Does all the writing of an acceptance in one transaction: a throw before the commit leaves the
// invitation open and no half-made user behind. With existing set, user_id names the account and
// the name and hash are not used; without it, both must be present and user_id is ignored.
Accepted AuthStore::finish_accept(const Invitation& inv, bool existing, std::int64_t user_id,
                                  const std::optional<std::string>& name,
                                  const std::optional<std::string>& password_hash) {
  const auto now = clock_();
  const auto [uid, role] = with_db([&](const Db& db) {
    Transaction tx(db);
    // Two requests with the same secret can both pass invitation(). The condition on accepted_at
    // lets one of them through, and the other changes no row and is refused.
    Stmt mark(db, "UPDATE invitations SET accepted_at = ?2 WHERE id = ?1 AND accepted_at IS NULL");
    mark.int64(1, inv.id).int64(2, now).run();
    if (db.changes() == 0) throw AuthError::invalid_token("invitation");
    std::int64_t id = user_id;
    if (!existing) {
      if (!name || !password_hash) throw AuthError::internal("accept: no user");
      try {
        Stmt ins(db, "INSERT INTO users (email, name, password_hash, created_at) VALUES (?1, ?2, ?3, ?4)");
        ins.text(1, inv.email).text(2, *name).text(3, *password_hash).int64(4, now).run();
      } catch (const kyv_core::error::Error&) {
        auto e = sql::db_error(db);
        // A user with this address can have appeared after accept_invitation looked, since the
        // password was hashed in between. The constraint error is then reported as a conflict.
        if (e.is_constraint()) throw AuthError::conflict(fmt::format("a user with email {} exists", inv.email));
        throw e;
      }
      id = db.last_insert_rowid();
    }
    // Written apart from accepted_at because a new user's id is known only after the insert above.
    Stmt by(db, "UPDATE invitations SET accepted_by = ?2 WHERE id = ?1");
    by.int64(1, inv.id).int64(2, id).run();
    Role result = inv.role;
    Stmt cur(db, "SELECT role FROM memberships WHERE user_id = ?1 AND org = ?2");
    cur.int64(1, id).text(2, inv.org.str());
    // An invitation does not lower the role of someone who is already a member: the larger of the
    // two is kept, so this depends on how Role values are ordered.
    if (cur.step()) result = std::max(result, sql::role_col(cur, 0));
    Stmt m(db,
           "INSERT INTO memberships (user_id, org, role, created_at) VALUES (?1, ?2, ?3, ?4) "
           "ON CONFLICT (user_id, org) DO UPDATE SET role = excluded.role");
    // For an existing membership the role alone is updated, and created_at keeps its first value.
    m.int64(1, id).text(2, inv.org.str()).text(3, role::name(result)).int64(4, now).run();
    tx.commit();
    return std::make_pair(id, result);
  });
  return Accepted{user(uid), inv.org, role, !existing};
}

// Gives the token's text for a known, enabled account and nothing otherwise. The allowance is
// drawn before the lookup, so unknown addresses are limited just as known ones are.
std::optional<std::string> AuthStore::request_password_reset(std::string_view email) {
  // Case and outer white space are removed first, so that variants of one address share a bucket
  // instead of each getting a fresh one.
  const auto key = unicode::to_lower(unicode::trim(email));
  if (auto retry = reset_.take(key, static_cast<double>(clock_()))) throw AuthError::rate_limited(*retry);
  std::optional<User> u;
  try {
    u = user_by_email(key);
  } catch (const AuthError&) {
    return std::nullopt;
  }
  if (!u || u->disabled) return std::nullopt;
  auto tok = secret::new_token(secret::TokenKind::Reset);
  const auto now = clock_();
  with_db([&](const Db& db) {
    // Earlier resets of this user are removed, used or not, so the newest link is the one that
    // works.
    Stmt del(db, "DELETE FROM password_resets WHERE user_id = ?1");
    del.int64(1, u->id).run();
    Stmt ins(db,
             "INSERT INTO password_resets (token_hash, user_id, created_at, expires_at) VALUES (?1, ?2, ?3, ?4)");
    ins.blob(1, secret::digest_view(tok.digest))
        .int64(2, u->id)
        .int64(3, now)
        .int64(4, now + capped_secs(config_.password_reset_secs))
        .run();
  });
  return std::move(tok.text);
}

User AuthStore::reset_password(std::string_view secret, std::string_view new_password) {
  if (!secret::has_shape(secret::TokenKind::Reset, secret)) throw AuthError::invalid_token("reset link");
  // Hashing is slow, so it is done before the transaction opens and does not hold it up.
  const auto hash = hash_pw(new_password);
  const auto digest = secret::hash_token(secret);
  const auto now = clock_();
  const auto uid = with_db([&](const Db& db) {
    Transaction tx(db);
    Stmt st(db, "SELECT token_hash, id, user_id, expires_at, used_at FROM password_resets WHERE token_hash = ?1");
    st.blob(1, secret::digest_view(digest));
    // Column 4 is used_at and column 3 is expires_at. Unknown, used and expired tokens all get the
    // same error.
    if (!st.step() || !secret::equal_ct(st.column_blob(0), secret::digest_view(digest)) || !st.is_null(4) ||
        now >= st.column_int64(3)) {
      throw AuthError::invalid_token("reset link");
    }
    const auto reset_id = st.column_int64(1);
    const auto user_id = st.column_int64(2);
    // The id and user are copied out before this, because the row's columns can no longer be read
    // after a reset. It also ends the read before the updates and the commit.
    st.reset();
    Stmt used(db, "UPDATE password_resets SET used_at = ?2 WHERE id = ?1");
    used.int64(1, reset_id).int64(2, now).run();
    Stmt pw(db, "UPDATE users SET password_hash = ?2 WHERE id = ?1");
    pw.int64(1, user_id).text(2, hash).run();
    // Signs the user out everywhere, so a session opened with the old password does not outlive
    // it.
    Stmt del(db, "DELETE FROM sessions WHERE user_id = ?1");
    del.int64(1, user_id).run();
    tx.commit();
    return user_id;
  });
  return user(uid);
}

void AuthStore::change_password(std::int64_t user_id, std::string_view current, std::string_view new_password,
                                std::optional<std::int64_t> keep_session) {
  // The result is empty both for an unknown user and for an account without a password. Both then
  // get the same text as a wrong password.
  const auto stored = with_db([&](const Db& db) -> std::optional<std::string> {
    Stmt st(db, "SELECT password_hash FROM users WHERE id = ?1");
    st.int64(1, user_id);
    if (!st.step()) return std::nullopt;
    return st.column_opt_text(0);
  });
  if (!stored) {
    (void)check_pw(current, dummy_hash());
    throw AuthError::forbidden("current password is wrong");
  }
  if (!check_pw(current, *stored)) throw AuthError::forbidden("current password is wrong");
  const auto hash = hash_pw(new_password);
  with_db([&](const Db& db) {
    Stmt pw(db, "UPDATE users SET password_hash = ?2 WHERE id = ?1");
    pw.int64(1, user_id).text(2, hash).run();
    // IS NOT also compares with null: when keep_session is empty, every session of the user is
    // deleted. With <> the comparison would yield null and delete none.
    Stmt del(db, "DELETE FROM sessions WHERE user_id = ?1 AND id IS NOT ?2");
    del.int64(1, user_id).opt_int64(2, keep_session).run();
  });
}

// Sets a password without asking for the current one, so the caller must have settled that this is
// allowed. All the user's sessions end.
void AuthStore::set_password(std::int64_t user_id, std::string_view new_password) {
  const auto hash = hash_pw(new_password);
  with_db([&](const Db& db) {
    Stmt pw(db, "UPDATE users SET password_hash = ?2 WHERE id = ?1");
    pw.int64(1, user_id).text(2, hash).run();
    // SQLite counts the rows an update matches, so zero means that no user has this id.
    if (db.changes() == 0) throw AuthError::not_found(fmt::format("user {}", user_id));
    Stmt del(db, "DELETE FROM sessions WHERE user_id = ?1");
    del.int64(1, user_id).run();
  });
}

}  // namespace kyv_server::auth

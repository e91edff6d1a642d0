// Sessions and password sign-in.
#include <fmt/format.h>

#include "kyv_server/auth/store.h"
#include "kyv_server/auth/unicode.h"

namespace kyv_server::auth {

using kyv_core::sqlite::Db;
using kyv_core::sqlite::Stmt;
using nlohmann::ordered_json;

namespace {

// An absent value stays absent and is stored as NULL. Control characters go before the cut, so
// `keep` counts only what remains.
std::optional<std::string> clean_meta(const std::optional<std::string>& v, std::size_t keep) {
  if (!v) return std::nullopt;
  return unicode::first_chars(unicode::strip_controls(*v), keep);
}

// The order is a contract with session_row, which reads these seven columns by position. A query
// using them must name the table `s`, and adding one shifts the user columns that session() reads
// from index 8.
constexpr std::string_view kSessionCols = "s.id, s.user_id, s.created_at, s.last_seen, s.expires_at, s.user_agent, s.ip";

}  // namespace

ordered_json Session::to_json() const {
  ordered_json j;
  j["id"] = id;
  j["user_id"] = user_id;
  j["created_at"] = created_at;
  j["last_seen"] = last_seen;
  j["expires_at"] = expires_at;
  j["idle_expires_at"] = idle_expires_at;
  j["user_agent"] = user_agent ? ordered_json(*user_agent) : ordered_json(nullptr);
  j["ip"] = ip ? ordered_json(*ip) : ordered_json(nullptr);
  return j;
}

// `first` is the index of s.id in the caller's select list.
Session AuthStore::session_row(const Stmt& st, int first) const {
  Session s;
  s.id = st.column_int64(first);
  s.user_id = st.column_int64(first + 1);
  s.created_at = st.column_int64(first + 2);
  s.last_seen = st.column_int64(first + 3);
  s.expires_at = st.column_int64(first + 4);
  s.user_agent = st.column_opt_text(first + 5);
  s.ip = st.column_opt_text(first + 6);
  // The idle limit is worked out on reading, not stored, so a changed idle setting applies to
  // existing sessions too. It is capped by the hard limit: last seen at 900 with 200 idle seconds
  // and expiry at 1000 gives 1000, not 1100.
  s.idle_expires_at = std::min(s.expires_at, s.last_seen + idle());
  return s;
}

NewSession AuthStore::login(std::string_view email, std::string_view password, const LoginMeta& meta) {
  // The limiter and the lookup use the same folded address, so variants in case or outer blanks
  // share one allowance and find one account.
  const auto key = unicode::to_lower(unicode::trim(email));
  const double t = static_cast<double>(clock_());
  // The address limit comes first, so an attempt it refuses does not draw on the email's
  // allowance.
  if (meta.ip) {
    if (auto retry = login_ip_.take(*meta.ip, t)) throw AuthError::rate_limited(*retry);
  }
  if (auto retry = login_email_.take(key, t)) throw AuthError::rate_limited(*retry);

  struct Row {
    std::int64_t id;
    std::optional<std::string> hash;
    bool disabled;
  };
  const auto row = with_db([&](const Db& db) -> std::optional<Row> {
    Stmt st(db, "SELECT id, password_hash, disabled FROM users WHERE email = ?1");
    st.text(1, key);
    if (!st.step()) return std::nullopt;
    return Row{st.column_int64(0), st.column_opt_text(1), st.column_int64(2) != 0};
  });
  // An unknown email and an account without a password still go through a password check and get
  // the same error as a wrong password, so that neither the answer nor skipped hashing work tells
  // them apart.
  if (!row || !row->hash) {
    (void)check_pw(password, dummy_hash());
    throw AuthError::invalid_credentials();
  }
  // The password is checked before the disabled flag, so a disabled account costs the same check
  // and gives the same error.
  if (!check_pw(password, *row->hash) || row->disabled) {
    throw AuthError::invalid_credentials();
  }
  // start_session sweeps expired rows before it inserts.
  return start_session(row->id, meta);
}

// Runs on the connection it is handed, so call it from inside with_db, as prune and start_session
// do. The session condition matches the expiry test in session(), boundary included. Accepted
// invitations are kept, while used password resets go even before they expire. Only integers are
// formatted into the text.
void AuthStore::prune_locked(const Db& db, std::int64_t now) const {
  db.exec(fmt::format("DELETE FROM sessions WHERE expires_at <= {0} OR last_seen + {1} <= {0};"
                      "DELETE FROM invitations WHERE accepted_at IS NULL AND expires_at <= {0};"
                      "DELETE FROM password_resets WHERE expires_at <= {0} OR used_at IS NOT NULL;",
                      now, idle()),
          "prune");
}

void AuthStore::prune() {
  const auto now = clock_();
  with_db([&](const Db& db) { prune_locked(db, now); });
}

// The row gets the digest only; the secret's text leaves in the returned NewSession and cannot be
// read back from the table. The clock is read once, so the sweep, the row and the returned Session
// agree on the time.
NewSession AuthStore::start_session(std::int64_t user_id, const LoginMeta& meta) {
  auto tok = secret::new_token(secret::TokenKind::Session);
  const auto now = clock_();
  Session s;
  s.user_id = user_id;
  s.created_at = now;
  s.last_seen = now;
  s.expires_at = now + max_age();
  s.idle_expires_at = std::min(s.expires_at, now + idle());
  s.user_agent = clean_meta(meta.user_agent, 256);
  s.ip = clean_meta(meta.ip, 64);
  s.id = with_db([&](const Db& db) {
    // Every sign-in, by whatever way, sweeps what has expired.
    prune_locked(db, now);
    Stmt st(db,
            "INSERT INTO sessions (token_hash, user_id, created_at, last_seen, expires_at, user_agent, ip) "
            "VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6)");
    // ?3 fills both created_at and last_seen, so five later values need only six parameters.
    st.blob(1, secret::digest_view(tok.digest))
        .int64(2, user_id)
        .int64(3, now)
        .int64(4, s.expires_at)
        .opt_text(5, s.user_agent)
        .opt_text(6, s.ip)
        .run();
    // Read in the same with_db call as the insert, because it reports the connection's latest
    // insert.
    return db.last_insert_rowid();
  });
  return NewSession{std::move(tok.text), s};
}

std::optional<std::pair<Session, User>> AuthStore::session(std::string_view secret) {
  if (!secret::has_shape(secret::TokenKind::Session, secret)) return std::nullopt;
  const auto digest = secret::hash_token(secret);
  const auto now = clock_();
  // Built once and reused as the text of the cached statement. Column 0 is the stored digest, 1 to
  // 7 are the session and the user starts at 8.
  static const std::string kLookup =
      fmt::format("SELECT s.token_hash, {}, {} FROM sessions s JOIN users u ON u.id = s.user_id "
                  "WHERE s.token_hash = ?1",
                  kSessionCols, sql::kUserCols);
  return with_db([&](const Db&) -> std::optional<std::pair<Session, User>> {
    Session s;
    User u;
    {
      // The inner block ends the lookup statement's handle before the delete or update below runs.
      auto st = cached(kLookup);
      st->blob(1, secret::digest_view(digest));
      if (!st->step()) return std::nullopt;
      if (!secret::equal_ct(st->column_blob(0), secret::digest_view(digest))) return std::nullopt;
      s = session_row(*st, 1);
      u = sql::user_row(*st, 8);
    }
    // A session is over at the very second of its limit. The row is deleted on the spot instead of
    // waiting for the next sweep.
    if (now >= s.expires_at || now >= s.idle_expires_at) {
      auto del = cached("DELETE FROM sessions WHERE id = ?1");
      del->int64(1, s.id).run();
      return std::nullopt;
    }
    // The row is left in place, so the session works again if the user is enabled before it
    // expires.
    if (u.disabled) return std::nullopt;
    // Writing at most once a minute spares an update on each request. Last seen at 1000, a request
    // at 1059 writes nothing and one at 1060 does, so the idle period may be counted from up to 59
    // seconds before the latest request.
    if (now - s.last_seen >= 60) {
      auto up = cached("UPDATE sessions SET last_seen = ?2 WHERE id = ?1");
      up->int64(1, s.id).int64(2, now).run();
      s.last_seen = now;
      s.idle_expires_at = std::min(s.expires_at, now + idle());
    }
    return std::make_pair(std::move(s), std::move(u));
  });
}

// Memberships and the admin flag are read anew on each call, so changed rights take effect without
// a new sign-in. The session's id goes into the principal's kind, which marks the caller as signed
// in by session.
std::optional<Principal> AuthStore::authenticate_session(std::string_view secret) {
  auto found = session(secret);
  if (!found) return std::nullopt;
  Principal p;
  p.user = found->second;
  for (auto& m : memberships(p.user.id)) p.memberships.emplace_back(m.org, m.role);
  p.platform_admin = p.user.platform_admin;
  p.kind.v = PrincipalKind::Session{found->first.id};
  return p;
}

std::vector<Session> AuthStore::list_sessions(std::int64_t user_id) const {
  const auto now = clock_();
  return with_db([&](const Db& db) {
    Stmt st(db, fmt::format("SELECT {} FROM sessions s WHERE s.user_id = ?1 ORDER BY s.id DESC", kSessionCols));
    st.int64(1, user_id);
    std::vector<Session> out;
    while (st.step()) {
      auto s = session_row(st, 0);
      // The same limits as in session(), but expired rows are only left out here, not deleted.
      if (now < s.expires_at && now < s.idle_expires_at) out.push_back(std::move(s));
    }
    return out;
  });
}

bool AuthStore::revoke_session(std::int64_t user_id, std::int64_t session_id) {
  return with_db([&](const Db& db) {
    // Matching the owner as well means another user's session id changes nothing and answers
    // false, just as an unknown id does.
    Stmt st(db, "DELETE FROM sessions WHERE id = ?1 AND user_id = ?2");
    st.int64(1, session_id).int64(2, user_id).run();
    return db.changes() > 0;
  });
}

// No expiry test: a session that has expired but not been swept still answers true. A second call
// with the same secret answers false.
bool AuthStore::logout(std::string_view secret) {
  if (!secret::has_shape(secret::TokenKind::Session, secret)) return false;
  const auto digest = secret::hash_token(secret);
  return with_db([&](const Db& db) {
    Stmt st(db, "DELETE FROM sessions WHERE token_hash = ?1");
    st.blob(1, secret::digest_view(digest)).run();
    return db.changes() > 0;
  });
}

std::optional<std::int64_t> AuthStore::last_active(std::int64_t user_id) const {
  return with_db([&](const Db& db) {
    // MAX over no rows gives one row holding NULL, and the outer MAX skips NULLs, so a user with
    // sessions but no tokens gets the session time and one with neither gets nothing. Only rows
    // still present count, so sweeping sessions can lower the answer.
    Stmt st(db,
            "SELECT MAX(t) FROM (SELECT MAX(last_seen) AS t FROM sessions WHERE user_id = ?1 "
            "UNION ALL SELECT MAX(last_used) FROM api_tokens WHERE user_id = ?1)");
    st.int64(1, user_id);
    return st.step() ? st.column_opt_int64(0) : std::nullopt;
  });
}

}  // namespace kyv_server::auth

#include "kyv_server/auth/external.h"

#include <fmt/format.h>

#include "kyv_server/auth/secret.h"
#include "kyv_server/auth/sql.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/auth/unicode.h"

namespace kyv_server::auth::external {

using kyv_core::sqlite::Db;
using kyv_core::sqlite::Stmt;
using nlohmann::ordered_json;

ordered_json Identity::to_json() const {
  ordered_json j;
  j["id"] = id;
  j["user_id"] = user_id;
  j["provider"] = provider;
  j["subject"] = subject;
  j["email"] = email ? ordered_json(*email) : ordered_json(nullptr);
  j["email_verified"] = email_verified;
  j["created_at"] = created_at;
  j["last_used"] = last_used ? ordered_json(*last_used) : ordered_json(nullptr);
  return j;
}

std::optional<std::string> normalized_email(const ExternalIdentity& id) {
  if (!id.email) return std::nullopt;
  try {
    return normalize_email(*id.email);
  } catch (const AuthError&) {
    return std::nullopt;
  }
}

std::optional<std::string> verified_email(const ExternalIdentity& id) {
  if (!id.email_verified) return std::nullopt;
  return normalized_email(id);
}

Identity identity_row(const Stmt& st) {
  Identity i;
  i.id = st.column_int64(0);
  i.user_id = st.column_int64(1);
  i.provider = st.column_text(2);
  i.subject = st.column_text(3);
  i.email = st.column_opt_text(4);
  i.email_verified = st.column_int64(5) != 0;
  i.created_at = st.column_int64(6);
  i.last_used = st.column_opt_int64(7);
  return i;
}

void insert_identity(const Db& db, std::int64_t user_id, const ExternalIdentity& id,
                     const std::optional<std::string>& email, bool verified, std::int64_t now) {
  Stmt st(db,
          "INSERT INTO user_identities (user_id, provider, subject, email, email_verified, created_at, last_used) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)");
  st.int64(1, user_id).text(2, id.provider).text(3, id.subject).opt_text(4, email).int64(5, verified ? 1 : 0);
  st.int64(6, now).run();
}

std::optional<std::string> invitation_by_token(const Db& db, std::string_view token, std::int64_t now) {
  if (!secret::has_shape(secret::TokenKind::Invitation, token)) return std::nullopt;
  const auto digest = secret::hash_token(token);
  Stmt st(db, "SELECT token_hash, id, email, expires_at, accepted_at FROM invitations WHERE token_hash = ?1");
  st.blob(1, secret::digest_view(digest));
  if (!st.step()) return std::nullopt;
  if (!secret::equal_ct(st.column_blob(0), secret::digest_view(digest)) || now >= st.column_int64(3) ||
      !st.is_null(4)) {
    return std::nullopt;
  }
  return st.column_text(2);
}

std::vector<Pending> pending_invitations(const Db& db, std::string_view email, std::int64_t now) {
  Stmt st(db,
          "SELECT id, org, role FROM invitations WHERE email = ?1 AND accepted_at IS NULL AND expires_at > ?2 "
          "ORDER BY id");
  st.text(1, email).int64(2, now);
  std::vector<Pending> out;
  while (st.step()) out.push_back(Pending{st.column_int64(0), sql::org_col(st, 1), sql::role_col(st, 2)});
  return out;
}

User user_in(const Db& db, std::int64_t user_id) {
  Stmt st(db, fmt::format("SELECT {} FROM users u WHERE u.id = ?1", sql::kUserCols));
  st.int64(1, user_id);
  if (!st.step()) throw AuthError::not_found(fmt::format("user {}", user_id));
  return sql::user_row(st, 0);
}

std::int64_t ways_in(const Db& db, std::int64_t user_id) {
  Stmt st(db,
          "SELECT (SELECT COUNT(*) FROM users WHERE id = ?1 AND password_hash IS NOT NULL) + "
          "(SELECT COUNT(*) FROM user_identities WHERE user_id = ?1) + "
          "(SELECT COUNT(*) FROM passkeys WHERE user_id = ?1)");
  st.int64(1, user_id);
  return st.step() ? st.column_int64(0) : 0;
}

}  // namespace kyv_server::auth::external

namespace kyv_server::auth::edge {

external::ExternalIdentity EdgeIdentity::external() const {
  external::ExternalIdentity e;
  e.provider = std::string(agent_kind::name(kind));
  e.subject = subject;
  e.email = email;
  e.email_verified = email.has_value();
  return e;
}

nlohmann::ordered_json EdgeIdentity::to_json() const {
  nlohmann::ordered_json j;
  j["kind"] = std::string(agent_kind::name(kind));
  j["subject"] = subject;
  j["name"] = name;
  j["email"] = email ? nlohmann::ordered_json(*email) : nlohmann::ordered_json(nullptr);
  if (node) j["node"] = *node;
  j["can_claim"] = can_claim;
  return j;
}

std::optional<std::string> login_email(std::string_view value) {
  const auto at = value.find('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const auto domain = value.substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.starts_with('.') || value.ends_with('.')) {
    return std::nullopt;
  }
  const auto cps = unicode::decode(value);
  if (!cps) return std::nullopt;
  for (char32_t c : *cps) {
    if (unicode::is_space(c)) return std::nullopt;
  }
  return std::string(value);
}

}  // namespace kyv_server::auth::edge

namespace kyv_server::auth {

using kyv_core::sqlite::Db;
using kyv_core::sqlite::Stmt;
using kyv_core::sqlite::Transaction;
using external::ExternalOutcome;

std::pair<User, ExternalOutcome> AuthStore::external_sign_in(const external::ExternalIdentity& id,
                                                             const std::optional<std::string>& invitation_token,
                                                             bool open_signup) {
  if (id.provider.empty() || id.subject.empty()) {
    throw AuthError::internal("external identity without a subject");
  }
  const auto email = external::normalized_email(id);
  const auto verified = id.email_verified ? email : std::nullopt;
  const auto now = clock_();
  return with_db([&](const Db& db) -> std::pair<User, ExternalOutcome> {
    Transaction tx(db);
    Stmt link(db, "SELECT id, user_id FROM user_identities WHERE provider = ?1 AND subject = ?2");
    link.text(1, id.provider).text(2, id.subject);
    if (link.step()) {
      const auto identity_id = link.column_int64(0);
      const auto user_id = link.column_int64(1);
      link.reset();
      auto u = external::user_in(db, user_id);
      if (u.disabled) throw AuthError::refused("account_disabled", "this account is disabled");
      Stmt up(db, "UPDATE user_identities SET email = ?2, email_verified = ?3, last_used = ?4 WHERE id = ?1");
      up.int64(1, identity_id).opt_text(2, email).int64(3, verified ? 1 : 0).int64(4, now).run();
      tx.commit();
      return {std::move(u), ExternalOutcome::Existing};
    }
    link.reset();
    if (!verified) {
      throw AuthError::refused("unverified_email",
                               "your account with this provider has no verified email address; verify one "
                               "there (for GitHub, the primary address) and try again");
    }
    Stmt by_email(db, fmt::format("SELECT {} FROM users u WHERE u.email = ?1", sql::kUserCols));
    by_email.text(1, *verified);
    if (by_email.step()) {
      auto u = sql::user_row(by_email, 0);
      by_email.reset();
      if (u.disabled) throw AuthError::refused("account_disabled", "this account is disabled");
      external::insert_identity(db, u.id, id, verified, true, now);
      tx.commit();
      return {std::move(u), ExternalOutcome::Linked};
    }
    by_email.reset();
    Stmt count(db, "SELECT COUNT(*) FROM users");
    if (count.step() && count.column_int64(0) == 0) {
      throw AuthError::refused("setup_required",
                               "kyv has no admin yet; finish first-run setup before signing in with a provider");
    }
    count.reset();
    if (invitation_token) {
      const auto inv_email = external::invitation_by_token(db, *invitation_token, now);
      if (!inv_email) throw AuthError::invalid_token("invitation");
      if (*inv_email != *verified) {
        throw AuthError::refused("invitation_mismatch",
                                 fmt::format("this invitation is for {}, and your provider account's verified "
                                             "email is {}",
                                             *inv_email, *verified));
      }
    }
    const auto pending = external::pending_invitations(db, *verified, now);
    if (pending.empty() && !open_signup) {
      throw AuthError::refused("signup_closed",
                               fmt::format("{} has no account here; ask an org admin for an invitation", *verified));
    }
    std::string name;
    if (id.name) {
      try {
        name = clean_name(unicode::first_chars(unicode::strip_controls(*id.name), 100));
      } catch (const AuthError&) {
        name.clear();
      }
    }
    Stmt ins(db, "INSERT INTO users (email, name, created_at) VALUES (?1, ?2, ?3)");
    ins.text(1, *verified).text(2, name).int64(3, now).run();
    const auto uid = db.last_insert_rowid();
    external::insert_identity(db, uid, id, verified, true, now);
    for (const auto& p : pending) {
      Stmt mark(db, "UPDATE invitations SET accepted_at = ?2, accepted_by = ?3 WHERE id = ?1");
      mark.int64(1, p.id).int64(2, now).int64(3, uid).run();
      sql::ensure_org_tx(db, p.org, now);
      Stmt m(db,
             "INSERT INTO memberships (user_id, org, role, created_at) VALUES (?1, ?2, ?3, ?4) "
             "ON CONFLICT (user_id, org) DO NOTHING");
      m.int64(1, uid).text(2, p.org.str()).text(3, role::name(p.role)).int64(4, now).run();
    }
    auto u = external::user_in(db, uid);
    tx.commit();
    return {std::move(u), ExternalOutcome::Created};
  });
}

external::Identity AuthStore::link_identity(std::int64_t user_id, const external::ExternalIdentity& id) {
  const auto email = external::normalized_email(id);
  const bool verified = id.email_verified && email;
  const auto now = clock_();
  return with_db([&](const Db& db) {
    Transaction tx(db);
    Stmt look(db, "SELECT user_id FROM user_identities WHERE provider = ?1 AND subject = ?2");
    look.text(1, id.provider).text(2, id.subject);
    if (look.step()) {
      if (look.column_int64(0) != user_id) {
        throw AuthError::refused("identity_taken", "that provider account is already linked to another kyv user");
      }
      look.reset();
      Stmt up(db,
              "UPDATE user_identities SET email = ?3, email_verified = ?4, last_used = ?5 "
              "WHERE provider = ?1 AND subject = ?2");
      up.text(1, id.provider).text(2, id.subject).opt_text(3, email).int64(4, verified ? 1 : 0).int64(5, now).run();
    } else {
      look.reset();
      external::insert_identity(db, user_id, id, email, verified, now);
    }
    Stmt back(db, fmt::format("SELECT {} FROM user_identities WHERE provider = ?1 AND subject = ?2",
                              external::kIdentityCols));
    back.text(1, id.provider).text(2, id.subject);
    if (!back.step()) throw AuthError::internal("link: the identity vanished");
    auto out = external::identity_row(back);
    back.reset();
    tx.commit();
    return out;
  });
}

std::vector<external::Identity> AuthStore::list_identities(std::int64_t user_id) const {
  return with_db([&](const Db& db) {
    Stmt st(db, fmt::format("SELECT {} FROM user_identities WHERE user_id = ?1 ORDER BY id", external::kIdentityCols));
    st.int64(1, user_id);
    std::vector<external::Identity> out;
    while (st.step()) out.push_back(external::identity_row(st));
    return out;
  });
}

bool AuthStore::unlink_identity(std::int64_t user_id, std::int64_t identity_id) {
  return with_db([&](const Db& db) {
    Transaction tx(db);
    Stmt has(db, "SELECT 1 FROM user_identities WHERE id = ?1 AND user_id = ?2");
    has.int64(1, identity_id).int64(2, user_id);
    if (!has.step()) return false;
    has.reset();
    if (external::ways_in(db, user_id) < 2) {
      throw AuthError::conflict(
          "this is your last way to sign in; add a password, a passkey or another provider first");
    }
    Stmt del(db, "DELETE FROM user_identities WHERE id = ?1");
    del.int64(1, identity_id).run();
    tx.commit();
    return true;
  });
}

std::int64_t AuthStore::ways_in(std::int64_t user_id) const {
  return with_db([&](const Db& db) { return external::ways_in(db, user_id); });
}

}  // namespace kyv_server::auth

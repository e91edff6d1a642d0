/*
 * Keeps the superadmin tokens and identities in kyv.db, matches an identity against what an access
 * or tailnet sign-in presents, and builds the principal a superadmin acts as. A token is made
 * once, stored only as its digest, and later found again by hashing the presented secret. Writes
 * and listings run under the store's mutex, while the token lookup uses a pooled reader and takes
 * the mutex only to refresh the last use. Identity values pass through the same normalization when
 * added and when removed, so both steps address the same row.
 */
#include "kyv_server/auth/superadmin.h"

#include <fmt/format.h>

#include "kyv_core/text.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/auth/unicode.h"

namespace kyv_server::auth::superadmin {

using nlohmann::ordered_json;

// Keys come out in the order set here. An unset time is written as null, so both keys are present
// in every object.
ordered_json SuperadminToken::to_json() const {
  ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["created_at"] = created_at;
  j["last_used"] = last_used ? ordered_json(*last_used) : ordered_json(nullptr);
  j["expires_at"] = expires_at ? ordered_json(*expires_at) : ordered_json(nullptr);
  return j;
}

ordered_json SuperadminIdentity::to_json() const {
  ordered_json j;
  j["id"] = id;
  j["kind"] = std::string(agent_kind::name(kind));
  j["value"] = value;
  j["added_at"] = added_at;
  j["added_by"] = added_by;
  return j;
}

// The "@" in the stored value decides what it can match: an address matches only an email,
// ignoring ASCII case, and anything else matches only a common name, exactly. When an email is
// given the common name is not looked at, even if the email fails to match.
bool SuperadminIdentity::admits_access(const std::optional<std::string>& email,
                                       const std::optional<std::string>& common_name) const {
  if (kind == AgentKind::Tailnet) return false;
  const bool is_address = value.find('@') != std::string::npos;
  if (email) return is_address && kyv_core::text::iequals_ascii(value, *email);
  if (common_name) return !is_address && value == *common_name;
  return false;
}

bool SuperadminIdentity::admits_tailnet(std::string_view login, const std::vector<std::string>& tags) const {
  if (kind == AgentKind::Access) return false;
  if (!tags.empty()) {
    for (const auto& t : tags) {
      if (kyv_core::text::iequals_ascii(value, t)) return true;
    }
    return false;
  }
  // A login that happens to read like a tag cannot stand in for one.
  return !value.starts_with("tag:") && kyv_core::text::iequals_ascii(value, login);
}

// A principal with no account behind it: user id 0, no memberships, and the source's label as both
// email and name.
std::shared_ptr<const Superadmin> Superadmin::synthetic(SuperadminSource source) {
  auto s = std::make_shared<Superadmin>();
  const auto label = source.label();
  s->principal.user.id = 0;
  s->principal.user.email = label;
  s->principal.user.name = label;
  s->principal.user.platform_admin = true;
  // Copied here and moved only at the end, since both the principal and the result hold the
  // source.
  s->principal.kind.v = PrincipalKind::Superadmin{source};
  s->principal.platform_admin = true;
  s->source = std::move(source);
  return s;
}

// Carries a real account's user and memberships, with platform admin set on the principal and the
// user's own flag left as it was. Must not be called from inside with_db on the same store if
// memberships locks there, as the mutex is not recursive.
std::shared_ptr<const Superadmin> Superadmin::as_user(SuperadminSource source, User user, const AuthStore& store) {
  // Read before `user` is moved from below.
  auto ms = store.memberships(user.id);
  auto s = std::make_shared<Superadmin>();
  s->principal.user = std::move(user);
  for (auto& m : ms) s->principal.memberships.emplace_back(m.org, m.role);
  s->principal.kind.v = PrincipalKind::Superadmin{source};
  s->principal.platform_admin = true;
  s->source = std::move(source);
  return s;
}

}  // namespace kyv_server::auth::superadmin

namespace kyv_server::auth::dev {

// Unset or blank passes; any other value throws, even "0" or "false".
void superadmin(const std::optional<std::string>& value) {
  if (!value || unicode::trim(*value).empty()) return;
  throw AuthError::invalid("KYV_DEV_SUPERADMIN works only in debug builds: unset it");
}

}  // namespace kyv_server::auth::dev

namespace kyv_server::auth {

using kyv_core::sqlite::Db;
using kyv_core::sqlite::Stmt;
using superadmin::SuperadminIdentity;
using superadmin::SuperadminToken;

namespace {

// The order must match the column offsets in token_row. The hash is left out, so listings never
// read it.
constexpr std::string_view kTokenCols = "id, name, created_at, last_used, expires_at";

// `first` is where the id sits: 0 for a plain select, 1 when token_hash comes before it.
SuperadminToken token_row(const Stmt& st, int first) {
  return SuperadminToken{st.column_int64(first), st.column_text(first + 1), st.column_int64(first + 2),
                         st.column_opt_int64(first + 3), st.column_opt_int64(first + 4)};
}

// Expects id, kind, value, added_at, added_by in that order. An unknown kind throws, so one such
// row fails a whole listing.
SuperadminIdentity identity_row(const Stmt& st) {
  SuperadminIdentity i;
  i.id = st.column_int64(0);
  const auto kind = st.column_text(1);
  const auto k = agent_kind::parse(kind);
  if (!k) throw AuthError::db(0, fmt::format("kind {}: tailnet or access", kyv_core::text::quote(kind)));
  i.kind = *k;
  i.value = st.column_text(2);
  i.added_at = st.column_int64(3);
  i.added_by = st.column_text(4);
  return i;
}

}  // namespace

// The returned text is the only copy of the secret, as the row holds just its digest.
superadmin::NewSuperadminToken AuthStore::create_superadmin_token(
    std::string_view name, const std::optional<kyv_core::flex::Duration>& expires_in) {
  const auto n = unicode::trim(name);
  bool ok = !n.empty() && n.size() <= 64;
  for (char c : n) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                c == '-');
  }
  if (!ok) throw AuthError::invalid("superadmin token name: 1 to 64 of [A-Za-z0-9._-]");
  auto tok = secret::new_token(secret::TokenKind::Superadmin);
  const auto now = clock_();
  SuperadminToken t;
  t.name = n;
  t.created_at = now;
  // Created at 1000 with a 3600 s duration, it expires at 4600; without a duration it never does.
  // The cap keeps the sum from overflowing.
  if (expires_in) t.expires_at = now + capped_secs(expires_in->secs);
  try {
    t.id = with_db([&](const Db& db) {
      Stmt st(db, "INSERT INTO superadmin_tokens (token_hash, name, created_at, expires_at) VALUES (?1, ?2, ?3, ?4)");
      st.blob(1, secret::digest_view(tok.digest)).text(2, n).int64(3, now).opt_int64(4, t.expires_at).run();
      // Read under the same lock as the insert, before another insert on this connection can
      // change it.
      return db.last_insert_rowid();
    });
  } catch (const AuthError& e) {
    if (e.is_constraint()) {
      throw AuthError::conflict(
          fmt::format("a superadmin token named {} exists; revoke it or pick another name", n));
    }
    throw;
  }
  return superadmin::NewSuperadminToken{std::move(t), std::move(tok.text)};
}

SuperadminToken AuthStore::superadmin_token(std::int64_t id) const {
  auto t = with_db([&](const Db& db) -> std::optional<SuperadminToken> {
    Stmt st(db, fmt::format("SELECT {} FROM superadmin_tokens WHERE id = ?1", kTokenCols));
    st.int64(1, id);
    if (!st.step()) return std::nullopt;
    return token_row(st, 0);
  });
  if (!t) throw AuthError::not_found(fmt::format("superadmin token {}", id));
  return *t;
}

std::vector<SuperadminToken> AuthStore::list_superadmin_tokens() const {
  return with_db([&](const Db& db) {
    Stmt st(db, fmt::format("SELECT {} FROM superadmin_tokens ORDER BY id", kTokenCols));
    std::vector<SuperadminToken> out;
    while (st.step()) out.push_back(token_row(st, 0));
    return out;
  });
}

bool AuthStore::revoke_superadmin_token(std::int64_t id) {
  return with_db([&](const Db& db) {
    Stmt st(db, "DELETE FROM superadmin_tokens WHERE id = ?1");
    st.int64(1, id).run();
    return db.changes() > 0;
  });
}

// Absent for a malformed, unknown or expired secret alike. The returned token carries the
// last_used from before this call.
std::optional<SuperadminToken> AuthStore::authenticate_superadmin_token(std::string_view secret) {
  // Turns away other credentials before any hashing or database work.
  if (!secret::has_shape(secret::TokenKind::Superadmin, secret)) return std::nullopt;
  const auto digest = secret::hash_token(secret);
  const auto now = clock_();
  static const std::string kLookup =
      fmt::format("SELECT token_hash, {} FROM superadmin_tokens WHERE token_hash = ?1", kTokenCols);
  // Over a pooled reader, as account tokens are checked.
  auto row = with_reader([&](Reader& r) -> std::optional<std::pair<std::string, SuperadminToken>> {
    auto& st = r.stmt(kLookup);
    // Resets the shared statement on every way out, so the reader's next check can bind it again.
    const Cached reset(st);
    st.blob(1, secret::digest_view(digest));
    if (!st.step()) return std::nullopt;
    // Copied out because SQLite's column memory does not outlive the reset.
    return std::make_pair(std::string(st.column_blob(0)), token_row(st, 1));
  });
  if (!row || !secret::equal_ct(row->first, secret::digest_view(digest))) return std::nullopt;
  const auto& t = row->second;
  // The expiry second itself is already too late: 4600 is refused at 4600.
  if (t.expires_at && now >= *t.expires_at) return std::nullopt;
  // Limits writes from a busy token: last used at 1000, a check at 1059 writes nothing and one at
  // 1060 does.
  if (!t.last_used || now - *t.last_used >= 60) {
    with_db([&](const Db& db) {
      Stmt up(db, "UPDATE superadmin_tokens SET last_used = ?2 WHERE id = ?1");
      up.int64(1, t.id).int64(2, now).run();
    });
  }
  return std::move(row->second);
}

// The count and the insert share one hold of the mutex, so two adds through this store cannot both
// take the last place. With 199 rows the add goes through; with 200 it is Invalid.
SuperadminIdentity AuthStore::add_superadmin_identity(AgentKind kind, std::string_view value,
                                                      std::string_view added_by) {
  const auto v = agent_identities::normalize_subject(kind, value);
  try {
    return with_db([&](const Db& db) {
      Stmt count(db, "SELECT COUNT(*) FROM superadmin_identities");
      const auto n = count.step() ? count.column_int64(0) : 0;
      if (n >= 200) {
        throw AuthError::invalid(fmt::format("{} superadmin identities, the most kyv keeps: remove one first", n));
      }
      const auto now = clock_();
      Stmt ins(db, "INSERT INTO superadmin_identities (kind, value, added_at, added_by) VALUES (?1, ?2, ?3, ?4)");
      ins.text(1, agent_kind::name(kind)).text(2, v).int64(3, now).text(4, added_by).run();
      return SuperadminIdentity{db.last_insert_rowid(), kind, v, now, std::string(added_by)};
    });
  } catch (const AuthError& e) {
    if (e.is_constraint()) {
      throw AuthError::conflict(fmt::format("{} {} is a superadmin already", agent_kind::name(kind), v));
    }
    throw;
  }
}

std::vector<SuperadminIdentity> AuthStore::list_superadmin_identities() const {
  return with_db([&](const Db& db) {
    Stmt st(db, "SELECT id, kind, value, added_at, added_by FROM superadmin_identities ORDER BY kind, value");
    std::vector<SuperadminIdentity> out;
    while (st.step()) out.push_back(identity_row(st));
    return out;
  });
}

// Returns the row it deleted. Lookup and delete run under one lock, and no match is NotFound.
SuperadminIdentity AuthStore::remove_superadmin_identity(AgentKind kind, std::string_view value) {
  const auto v = agent_identities::normalize_subject(kind, value);
  return with_db([&](const Db& db) {
    Stmt st(db, "SELECT id, kind, value, added_at, added_by FROM superadmin_identities WHERE kind = ?1 AND value = ?2");
    st.text(1, agent_kind::name(kind)).text(2, v);
    if (!st.step()) {
      const auto k = agent_kind::name(kind);
      throw AuthError::not_found_message(
          fmt::format("{} {} is not a superadmin in kyv.db (one from --superadmin-{} is removed from that flag)", k, v, k));
    }
    auto out = identity_row(st);
    // Ends the read before the delete on the same table; `out` already holds its own copy.
    st.reset();
    Stmt del(db, "DELETE FROM superadmin_identities WHERE id = ?1");
    del.int64(1, out.id).run();
    return out;
  });
}

}  // namespace kyv_server::auth

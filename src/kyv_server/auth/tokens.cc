// API tokens.
#include <fmt/format.h>

#include "kyv_server/auth/store.h"
#include "kyv_server/auth/unicode.h"

namespace kyv_server::auth {

using kyv_core::sqlite::Db;
using kyv_core::sqlite::Stmt;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kTokenCols = "id, name, user_id, org, created_at, last_used, expires_at, scopes";

std::vector<std::string> scopes_col(const Stmt& st, int col) {
  if (st.is_null(col)) return {};
  const auto text = st.column_text(col);
  const auto j = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> out;
  bool ok = j.is_array();
  if (ok) {
    for (const auto& v : j) {
      if (!v.is_string()) {
        ok = false;
        break;
      }
      out.push_back(v.get<std::string>());
    }
  }
  if (!ok) throw AuthError::db(0, fmt::format("column {}: scopes are not a JSON list of strings", col));
  return out;
}

ApiToken token_row(const Stmt& st) {
  ApiToken t;
  t.id = st.column_int64(0);
  t.name = st.column_text(1);
  t.user_id = st.column_int64(2);
  t.org = sql::opt_org_col(st, 3);
  t.created_at = st.column_int64(4);
  t.last_used = st.column_opt_int64(5);
  t.expires_at = st.column_opt_int64(6);
  t.scopes = scopes_col(st, 7);
  return t;
}

std::vector<ApiToken> token_list(const Db& db, std::string_view where,
                                 const std::function<void(Stmt&)>& bind) {
  Stmt st(db, fmt::format("SELECT {} FROM api_tokens {} ORDER BY id", kTokenCols, where));
  bind(st);
  std::vector<ApiToken> out;
  while (st.step()) out.push_back(token_row(st));
  return out;
}

}  // namespace

ordered_json ApiToken::to_json() const {
  ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["user_id"] = user_id;
  j["org"] = org ? ordered_json(org->str()) : ordered_json(nullptr);
  j["created_at"] = created_at;
  j["last_used"] = last_used ? ordered_json(*last_used) : ordered_json(nullptr);
  j["expires_at"] = expires_at ? ordered_json(*expires_at) : ordered_json(nullptr);
  j["scopes"] = scopes;
  return j;
}

NewApiToken AuthStore::create_api_token_scoped(std::int64_t user_id, const std::optional<OrgId>& org,
                                               std::string_view name,
                                               const std::optional<kyv_core::flex::Duration>& expiry,
                                               const std::vector<std::string>& scopes) {
  const auto normalized = Scope::normalize(scopes);
  const auto trimmed = unicode::trim(name);
  {
    const auto cps = unicode::decode(trimmed);
    bool ok = cps && !cps->empty() && cps->size() <= 100;
    if (ok) {
      for (char32_t c : *cps) ok = ok && !unicode::is_control(c);
    }
    if (!ok) throw AuthError::invalid("token name: 1 to 100 characters, no control characters");
  }
  const auto u = user(user_id);
  if (u.disabled) throw AuthError::forbidden(fmt::format("user {} is disabled", u.email));
  if (org) {
    if (!u.platform_admin && !role_of(user_id, *org)) {
      throw AuthError::forbidden(fmt::format("{} is not a member of org {}", u.email, org->str()));
    }
  } else if (!u.platform_admin) {
    throw AuthError::forbidden("only a platform admin can make a token without an org");
  }
  auto tok = secret::new_token(secret::TokenKind::ApiToken);
  const auto now = clock_();
  ApiToken t;
  t.name = trimmed;
  t.user_id = user_id;
  t.org = org;
  t.created_at = now;
  if (expiry) t.expires_at = now + capped_secs(expiry->secs);
  t.scopes = normalized;
  t.id = with_db([&](const Db& db) {
    if (org) sql::ensure_org_tx(db, *org, now);
    Stmt st(db,
            "INSERT INTO api_tokens (token_hash, name, user_id, org, created_at, expires_at, scopes) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    st.blob(1, secret::digest_view(tok.digest)).text(2, t.name).int64(3, user_id);
    if (org) {
      st.text(4, org->str());
    } else {
      st.null(4);
    }
    st.int64(5, now).opt_int64(6, t.expires_at);
    if (normalized.empty()) {
      st.null(7);
    } else {
      st.text(7, nlohmann::json(normalized).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    st.run();
    return db.last_insert_rowid();
  });
  return NewApiToken{std::move(tok.text), std::move(t)};
}

ApiToken AuthStore::api_token(std::int64_t id) const {
  auto list = with_db([&](const Db& db) {
    return token_list(db, "WHERE id = ?1", [&](Stmt& st) { st.int64(1, id); });
  });
  if (list.empty()) throw AuthError::not_found(fmt::format("token {}", id));
  return std::move(list.front());
}

std::optional<Principal> AuthStore::authenticate_token(std::string_view secret) {
  if (!secret::has_shape(secret::TokenKind::ApiToken, secret)) return std::nullopt;
  const auto digest = secret::hash_token(secret);
  const auto now = clock_();
  struct Row {
    std::string hash;
    std::int64_t id;
    std::optional<OrgId> org;
    std::optional<std::int64_t> expires_at, last_used;
    std::string name;
    std::vector<std::string> scopes;
    User user;
    // The token's org and the user's role there; every membership for a
    // token of no org.
    std::vector<std::pair<OrgId, Role>> roles;
  };
  // The token, its user and the user's role in the token's org in one
  // statement, so one state of the file answers all three.
  static const std::string kLookup =
      fmt::format("SELECT t.token_hash, t.id, t.org, t.expires_at, t.last_used, t.name, t.scopes, {}, m.role "
                  "FROM api_tokens t JOIN users u ON u.id = t.user_id "
                  "LEFT JOIN memberships m ON m.user_id = t.user_id AND m.org = t.org WHERE t.token_hash = ?1",
                  sql::kUserCols);
  static const std::string kAll = "SELECT org, role FROM memberships WHERE user_id = ?1 ORDER BY org";
  // Off the store's mutex: checks of tokens run side by side, each over a
  // pooled reader that sees every commit (a revocation among them) made
  // before it.
  auto lease = reader();
  auto row = sql::guard(lease->db, [&]() -> std::optional<Row> {
    Reader& r = *lease;
    auto& st = r.stmt(kLookup);
    std::optional<Row> out;
    {
      const Cached reset(st);
      st.blob(1, secret::digest_view(digest));
      if (!st.step()) return std::nullopt;
      out = Row{std::string(st.column_blob(0)), st.column_int64(1), sql::opt_org_col(st, 2),
                st.column_opt_int64(3), st.column_opt_int64(4), st.column_text(5), scopes_col(st, 6),
                sql::user_row(st, 7), {}};
      constexpr int kRoleCol = 14;
      if (out->org && !st.is_null(kRoleCol)) out->roles.emplace_back(*out->org, sql::role_col(st, kRoleCol));
    }
    if (!out->org && out->user.platform_admin && !out->user.disabled) {
      auto& ms = r.stmt(kAll);
      const Cached reset(ms);
      ms.int64(1, out->user.id);
      while (ms.step()) out->roles.emplace_back(sql::org_col(ms, 0), sql::role_col(ms, 1));
    }
    return out;
  });
  if (!row) return std::nullopt;
  if (!secret::equal_ct(row->hash, secret::digest_view(digest))) return std::nullopt;
  if (row->expires_at && now >= *row->expires_at) return std::nullopt;
  if (row->user.disabled) return std::nullopt;
  Principal p;
  p.user = row->user;
  if (!row->org) {
    if (!row->user.platform_admin) return std::nullopt;
    p.memberships = std::move(row->roles);
    p.platform_admin = true;
  } else {
    if (row->roles.empty()) {
      if (!row->user.platform_admin) return std::nullopt;
      row->roles.emplace_back(*row->org, Role::Owner);
    }
    p.memberships = std::move(row->roles);
    p.platform_admin = false;
  }
  if (!row->last_used || now - *row->last_used >= 60) {
    with_db([&](const Db&) {
      auto up = cached("UPDATE api_tokens SET last_used = ?2 WHERE id = ?1");
      up->int64(1, row->id).int64(2, now).run();
    });
  }
  p.kind.v = PrincipalKind::ApiToken{row->id, row->name, row->org, row->scopes};
  return p;
}

std::vector<ApiToken> AuthStore::list_api_tokens(std::int64_t user_id) const {
  return with_db([&](const Db& db) {
    return token_list(db, "WHERE user_id = ?1", [&](Stmt& st) { st.int64(1, user_id); });
  });
}

std::vector<ApiToken> AuthStore::list_org_api_tokens(const OrgId& org) const {
  return with_db([&](const Db& db) {
    return token_list(db, "WHERE org = ?1", [&](Stmt& st) { st.text(1, org.str()); });
  });
}

std::vector<ApiToken> AuthStore::list_all_api_tokens() const {
  return with_db([&](const Db& db) { return token_list(db, "", [](Stmt&) {}); });
}

bool AuthStore::revoke_api_token(std::int64_t id) {
  return with_db([&](const Db& db) {
    Stmt st(db, "DELETE FROM api_tokens WHERE id = ?1");
    st.int64(1, id).run();
    return db.changes() > 0;
  });
}

}  // namespace kyv_server::auth

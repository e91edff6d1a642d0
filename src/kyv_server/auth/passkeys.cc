#include "kyv_server/auth/passkeys.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "kyv_core/text.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/auth/unicode.h"
#include "kyv_server/auth/webauthn.h"

namespace kyv_server::auth {

namespace external {

using nlohmann::ordered_json;

ordered_json Passkey::to_json() const {
  ordered_json j;
  j["id"] = id;
  j["user_id"] = user_id;
  j["credential_id"] = credential_id;
  j["name"] = name;
  j["alg"] = alg;
  j["sign_count"] = sign_count;
  j["transports"] = transports;
  j["aaguid"] = aaguid;
  j["created_at"] = created_at;
  j["last_used"] = last_used ? ordered_json(*last_used) : ordered_json(nullptr);
  return j;
}

StoredPasskey passkey_row(const kyv_core::sqlite::Stmt& st) {
  StoredPasskey s;
  Passkey& p = s.passkey;
  p.id = st.column_int64(0);
  p.user_id = st.column_int64(1);
  p.credential_id = webauthn::b64(st.column_blob(2));
  p.name = st.column_text(3);
  p.alg = st.column_int64(4);
  p.sign_count = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(st.column_int64(5), 0, std::numeric_limits<std::uint32_t>::max()));
  try {
    auto t = nlohmann::json::parse(st.column_text(6));
    if (t.is_array() && std::all_of(t.begin(), t.end(), [](const auto& e) { return e.is_string(); })) {
      for (const auto& e : t) p.transports.push_back(e.template get<std::string>());
    }
  } catch (const nlohmann::json::exception&) {
    // An unreadable list reads as none.
  }
  p.aaguid = st.column_text(7);
  p.created_at = st.column_int64(8);
  p.last_used = st.column_opt_int64(9);
  s.user_handle = std::string(st.column_blob(10));
  s.public_key = std::string(st.column_blob(11));
  return s;
}

std::string passkey_name(std::string_view name) {
  return unicode::first_chars(unicode::strip_controls(unicode::trim(name)), 100);
}

std::string passkey_transports(const std::vector<std::string>& transports) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& t : transports) {
    if (out.size() == 8) break;
    const bool ok = t.size() <= 32 && std::all_of(t.begin(), t.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (ok) out.push_back(t);
  }
  return out.dump();
}

}  // namespace external

using kyv_core::sqlite::Db;
using kyv_core::sqlite::Stmt;
using kyv_core::sqlite::Transaction;

namespace {

std::optional<external::StoredPasskey> passkey_where(const Db& db, std::string_view where, auto bind) {
  Stmt st(db, fmt::format("SELECT {} FROM passkeys WHERE {}", external::kPasskeyCols, where));
  bind(st);
  if (!st.step()) return std::nullopt;
  return external::passkey_row(st);
}

}  // namespace

external::Passkey AuthStore::add_passkey(std::int64_t user_id, std::string_view user_handle,
                                         const webauthn::Registration& reg, std::string_view name,
                                         const std::vector<std::string>& transports) {
  const std::string clean = external::passkey_name(name);
  const std::string kept = external::passkey_transports(transports);
  const std::string aaguid = kyv_core::text::hex(reg.aaguid);
  const std::int64_t now = clock_();
  try {
    return with_db([&](const Db& db) {
      Stmt ins(db,
               "INSERT INTO passkeys (credential_id, user_id, user_handle, public_key, alg, sign_count, transports, "
               "aaguid, name, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
      ins.blob(1, reg.credential_id)
          .int64(2, user_id)
          .blob(3, user_handle)
          .blob(4, reg.public_key)
          .int64(5, reg.alg)
          .int64(6, reg.sign_count)
          .text(7, kept)
          .text(8, aaguid)
          .text(9, clean)
          .int64(10, now);
      ins.run();
      const std::int64_t id = db.last_insert_rowid();
      return passkey_where(db, "id = ?1", [&](Stmt& st) { st.int64(1, id); })->passkey;
    });
  } catch (const AuthError& e) {
    if (e.is_constraint()) throw AuthError::conflict("that passkey is already registered");
    throw;
  }
}

void AuthStore::use_passkey(std::int64_t passkey_id, std::uint32_t verified_count, std::uint32_t new_count) {
  with_db([&](const Db& db) {
    const std::int64_t now = clock_();
    Stmt up(db, "UPDATE passkeys SET sign_count = ?1, last_used = ?2 WHERE id = ?3 AND sign_count = ?4");
    up.int64(1, new_count).int64(2, now).int64(3, passkey_id).int64(4, verified_count).run();
    if (db.changes() == 0) throw AuthError::passkey_rejected("the signature counter moved during sign-in");
  });
}

std::vector<external::Passkey> AuthStore::list_passkeys(std::int64_t user_id) const {
  return with_db([&](const Db& db) {
    Stmt st(db, fmt::format("SELECT {} FROM passkeys WHERE user_id = ?1 ORDER BY id", external::kPasskeyCols));
    st.int64(1, user_id);
    std::vector<external::Passkey> out;
    while (st.step()) out.push_back(external::passkey_row(st).passkey);
    return out;
  });
}

bool AuthStore::delete_passkey(std::int64_t user_id, std::int64_t passkey_id) {
  return with_db([&](const Db& db) {
    Transaction tx(db);
    Stmt has(db, "SELECT 1 FROM passkeys WHERE id = ?1 AND user_id = ?2");
    has.int64(1, passkey_id).int64(2, user_id);
    if (!has.step()) return false;
    has.reset();
    if (external::ways_in(db, user_id) < 2) {
      throw AuthError::conflict(
          "this is your last way to sign in; add a password, a passkey or another provider first");
    }
    Stmt del(db, "DELETE FROM passkeys WHERE id = ?1");
    del.int64(1, passkey_id).run();
    tx.commit();
    return true;
  });
}

std::optional<std::string> AuthStore::passkey_user_handle(std::int64_t user_id) const {
  return with_db([&](const Db& db) -> std::optional<std::string> {
    Stmt st(db, "SELECT user_handle FROM passkeys WHERE user_id = ?1 ORDER BY id LIMIT 1");
    st.int64(1, user_id);
    if (!st.step()) return std::nullopt;
    return std::string(st.column_blob(0));
  });
}

std::optional<external::StoredPasskey> AuthStore::passkey_by_credential(std::string_view credential_id) const {
  return with_db([&](const Db& db) {
    return passkey_where(db, "credential_id = ?1", [&](Stmt& st) { st.blob(1, credential_id); });
  });
}

}  // namespace kyv_server::auth

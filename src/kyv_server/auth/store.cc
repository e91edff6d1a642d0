/*
 * Keeps users, orgs, memberships and first-run setup in the identity database. Callers' text is
 * normalized and passwords are hashed before the database is entered through `with_db`, which
 * hands the shared connection to a lambda. Changes that must hold together, such as a last-owner
 * check and the write it guards, share one transaction. Separate read-only connections are pooled
 * and lent out as leases. Password work passes through one gate that bounds how many hashes run at
 * once.
 */
#include "kyv_server/auth/store.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "kyv_core/text.h"
#include "kyv_server/auth/db.h"
#include "kyv_server/auth/unicode.h"

namespace kyv_server::auth {

using kyv_core::sqlite::Db;
using kyv_core::sqlite::Stmt;
using kyv_core::sqlite::Transaction;

// A clock set before 1970 gives 0, so times are never negative.
std::int64_t unix_now() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : s;
}

// The cap is 2^62 - 1, half the signed range, so a capped span added to a present-day time does
// not overflow. A setting of 2^64 - 1 seconds becomes 2^62 - 1 where a plain cast would give -1.
std::int64_t capped_secs(std::uint64_t secs) {
  constexpr std::uint64_t kCap = (std::uint64_t{1} << 62) - 1;
  return static_cast<std::int64_t>(secs > kCap ? kCap : secs);
}

// Writes and lookups both go through here, so an address matches whatever case or outer blanks it
// was typed with.
std::string normalize_email(std::string_view email) {
  const auto fail = [&] {
    return AuthError::invalid(fmt::format("{} is not an email address", kyv_core::text::quote(email)));
  };
  const auto n = unicode::to_lower(unicode::trim(email));
  const auto cps = unicode::decode(n);
  // The limit of 254 counts bytes of the lowered text, not characters.
  if (!cps || n.size() > 254) throw fail();
  const auto at = n.find('@');
  // Exactly one '@' is allowed.
  if (at == std::string::npos || n.find('@', at + 1) != std::string::npos) throw fail();
  // "a@b" passes, as no dot is required; "@b", "a@" and "a@.b" fail.
  if (at == 0 || at + 1 == n.size() || n[at + 1] == '.') throw fail();
  for (char32_t c : *cps) {
    if (unicode::is_space(c) || unicode::is_control(c)) throw fail();
  }
  return n;
}

// An empty name is accepted. The limit counts code points, so 100 accented letters pass though
// they take more than 100 bytes; text that does not decode is refused.
std::string clean_name(std::string_view name) {
  auto t = unicode::trim(name);
  const auto cps = unicode::decode(t);
  bool ok = cps && cps->size() <= 100;
  if (ok) {
    for (char32_t c : *cps) ok = ok && !unicode::is_control(c);
  }
  if (!ok) throw AuthError::invalid("name: at most 100 characters, no control characters");
  return t;
}

namespace {

// As many hashes at once as there are cores, and no more than fit in
// 128 MiB of Argon2 memory: a flood of sign-ins then costs a bounded
// amount of memory whatever the host.
std::size_t hash_slots(const AuthConfig& config) {
  // `hardware_concurrency` may answer 0, and `clamp` needs an upper bound of at least 1.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t per_hash = std::max<std::size_t>(config.argon2_memory_kib, 1);
  // At 19456 KiB a hash, 131072 / 19456 gives 6: a 16-core host runs 6 at once, a 4-core host 4. A
  // hash larger than 128 MiB divides to 0 and is raised to 1.
  return std::clamp<std::size_t>((128u * 1024) / per_hash, 1, cores);
}

}  // namespace

AuthStore::AuthStore(Db db, std::filesystem::path path, AuthConfig config, Clock clock)
    : path_(std::move(path)),
      config_(config),
      clock_(std::move(clock)),
      db_(std::move(db)),
      login_email_(config.signin_per_email.burst, config.signin_per_email.refill_secs),
      login_ip_(config.signin_per_client.burst, config.signin_per_client.refill_secs),
      reset_(config.reset_per_email.burst, config.reset_per_email.refill_secs),
      hash_gate_(hash_slots(config), 2 * hash_slots(config)) {}

std::unique_ptr<AuthStore> AuthStore::open_with(const std::filesystem::path& path, AuthConfig config) {
  auto db = db::open(path);
  return build(std::move(db), path, config);
}

std::unique_ptr<AuthStore> AuthStore::build(Db db, std::filesystem::path path, AuthConfig config,
                                            Clock clock) {
  return std::unique_ptr<AuthStore>(new AuthStore(std::move(db), std::move(path), config, std::move(clock)));
}

// The map owns each statement through a pointer, so a returned reference stays good when the map
// grows. If preparing throws, the slot stays empty and the next call tries again.
Stmt& AuthStore::Reader::stmt(const std::string& sql) {
  auto& slot = stmts[sql];
  if (!slot) slot = std::make_unique<Stmt>(db, sql);
  return *slot;
}

AuthStore::Lease::~Lease() {
  // Enough idle readers for the connection threads that check at once;
  // a burst beyond them closes its extra connections.
  constexpr std::size_t kIdle = 32;
  std::lock_guard lock(store_.readers_mu_);
  // A reader that is not kept stays in `r_` and is closed after this body ends, when the lock is
  // already released.
  if (store_.readers_.size() < kIdle) store_.readers_.push_back(std::move(r_));
}

// Lends an idle reader, the latest returned first, or opens a new one. The lock covers only the
// list: opening a file can be slow and must not hold up other threads.
AuthStore::Lease AuthStore::reader() const {
  {
    std::lock_guard lock(readers_mu_);
    if (!readers_.empty()) {
      auto r = std::move(readers_.back());
      readers_.pop_back();
      return Lease(*this, std::move(r));
    }
  }
  kyv_core::sqlite::OpenOptions opts;
  opts.create = false;
  opts.wal = false;
  opts.busy_timeout = std::chrono::milliseconds(5000);
  auto r = std::make_unique<Reader>();
  try {
    r->db = Db::open(path_, "identity database", opts);
  } catch (const kyv_core::error::Error& e) {
    throw AuthError::db(r->db ? r->db.last_code() : 0, e.message());
  }
  // SQLite itself then refuses writes on this connection, so changes have to go through `with_db`.
  sql::guard(r->db, [&] { r->db.exec("PRAGMA query_only = ON", "pragmas"); });
  return Lease(*this, std::move(r));
}

// Prepares each distinct SQL text once on the shared connection. Keep the text constant and bind
// the values: text built from values would add an entry per value. The callers below use it inside
// `with_db`.
AuthStore::Cached AuthStore::cached(const std::string& sql) const {
  auto& slot = stmts_[sql];
  if (!slot) slot = std::make_unique<Stmt>(db_, sql);
  return Cached(*slot);
}

secret::Argon2Params AuthStore::argon2() const {
  return {config_.argon2_memory_kib, config_.argon2_iterations, config_.argon2_parallelism};
}

std::int64_t AuthStore::max_age() const { return capped_secs(config_.session_max_age.secs); }
std::int64_t AuthStore::idle() const { return capped_secs(config_.session_idle.secs); }

// The policy runs before the gate, so a refused password takes no slot. `pass` must stay a named
// local: it holds the slot until the hash is done.
std::string AuthStore::hash_pw(std::string_view password) const {
  dev::weak_passwords();
  secret::password_policy(password);
  auto pass = hash_gate_.enter();
  if (!pass) throw AuthError::rate_limited(1);
  return secret::hash_password(password, argon2());
}

// Shares the gate with `hash_pw`, so checks and new hashes count against the same bound.
bool AuthStore::check_pw(std::string_view password, const std::string& hash) const {
  auto pass = hash_gate_.enter();
  if (!pass) throw AuthError::rate_limited(1);
  return secret::verify_password(password, hash);
}

// Made on first use with the configured Argon2 settings, so a check against it costs about as much
// as one against a real hash. `call_once` makes threads that arrive together wait for the one
// result.
const std::string& AuthStore::dummy_hash() const {
  std::call_once(dummy_once_, [&] { dummy_ = secret::dummy_hash(argon2()); });
  return dummy_;
}

// ---- users, orgs and memberships

User AuthStore::create_user(std::string_view email, std::string_view name,
                            const std::optional<std::string>& password, bool platform_admin) {
  const auto e = normalize_email(email);
  const auto n = clean_name(name);
  std::optional<std::string> hash;
  // Hashing is slow, so it is done before the database is entered. Without a password the column
  // stays NULL and `has_password` reads false.
  if (password) hash = hash_pw(*password);
  const auto now = clock_();
  std::int64_t id = 0;
  try {
    id = with_db([&](const Db& db) {
      Stmt st(db,
              "INSERT INTO users (email, name, password_hash, platform_admin, created_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5)");
      st.text(1, e).text(2, n).opt_text(3, hash).int64(4, platform_admin ? 1 : 0).int64(5, now).run();
      return db.last_insert_rowid();
    });
  } catch (const AuthError& err) {
    // Inserting and handling the constraint failure, rather than looking the address up first,
    // leaves no gap in which another caller could take it.
    if (err.is_constraint()) throw AuthError::conflict(fmt::format("a user with email {} exists", e));
    throw;
  }
  return user(id);
}

User AuthStore::user(std::int64_t id) const {
  return with_db([&](const Db& db) { return external::user_in(db, id); });
}

std::optional<User> AuthStore::user_by_email(std::string_view email) const {
  // A malformed address throws here; nullopt means a well-formed one that no user has.
  const auto e = normalize_email(email);
  return with_db([&](const Db& db) -> std::optional<User> {
    Stmt st(db, fmt::format("SELECT {} FROM users u WHERE u.email = ?1", sql::kUserCols));
    st.text(1, e);
    if (!st.step()) return std::nullopt;
    return sql::user_row(st, 0);
  });
}

std::vector<User> AuthStore::list_users() const {
  return with_db([&](const Db& db) {
    Stmt st(db, fmt::format("SELECT {} FROM users u ORDER BY u.id", sql::kUserCols));
    std::vector<User> out;
    while (st.step()) out.push_back(sql::user_row(st, 0));
    return out;
  });
}

// An unknown and a disabled user both give nullopt, so the caller cannot tell them apart. A
// malformed address throws.
std::optional<Principal> AuthStore::principal_for_email(std::string_view email) const {
  auto u = user_by_email(email);
  if (!u || u->disabled) return std::nullopt;
  Principal p;
  p.user = *u;
  for (auto& m : memberships(u->id)) p.memberships.emplace_back(m.org, m.role);
  p.kind.v = PrincipalKind::Access{};
  p.platform_admin = u->platform_admin;
  return p;
}

void AuthStore::set_disabled(std::int64_t id, bool disabled) {
  with_db([&](const Db& db) {
    Stmt st(db, "UPDATE users SET disabled = ?2 WHERE id = ?1");
    st.int64(1, id).int64(2, disabled ? 1 : 0).run();
    // SQLite counts matched rows even when the value is the same, so 0 means there is no such
    // user. Throwing here also keeps the session delete from running.
    if (db.changes() == 0) throw AuthError::not_found(fmt::format("user {}", id));
    // The sessions are removed, not just ignored, so enabling the user again does not revive them.
    if (disabled) {
      Stmt del(db, "DELETE FROM sessions WHERE user_id = ?1");
      del.int64(1, id).run();
    }
  });
}

// Sets the flag unconditionally; the rule about the last admin is applied in `change_user`.
void AuthStore::set_platform_admin(std::int64_t id, bool admin) {
  with_db([&](const Db& db) {
    Stmt st(db, "UPDATE users SET platform_admin = ?2 WHERE id = ?1");
    st.int64(1, id).int64(2, admin ? 1 : 0).run();
    if (db.changes() == 0) throw AuthError::not_found(fmt::format("user {}", id));
  });
}

// Counts enabled admins besides `id`; 0 means that nobody else could act as one.
std::int64_t AuthStore::other_platform_admins(std::int64_t id) const {
  return with_db([&](const Db& db) {
    Stmt st(db, "SELECT COUNT(*) FROM users WHERE id != ?1 AND platform_admin = 1 AND disabled = 0");
    st.int64(1, id);
    return st.step() ? st.column_int64(0) : 0;
  });
}

// Applies only the fields that are given. The admin count and the updates share a transaction, so
// the decision and the writes belong together.
User AuthStore::change_user(std::int64_t id, std::optional<bool> platform_admin, std::optional<bool> disabled) {
  return with_db([&](const Db& db) {
    Transaction tx(db);
    User u = external::user_in(db, id);
    // An empty optional equals neither true nor false, so a field left out does not trigger the
    // check. Disabling an admin counts as losing one, just as demoting does.
    if (u.platform_admin && (disabled == true || platform_admin == false)) {
      Stmt count(db, "SELECT COUNT(*) FROM users WHERE id != ?1 AND platform_admin = 1 AND disabled = 0");
      count.int64(1, id);
      if (!count.step() || count.column_int64(0) == 0) {
        throw AuthError::conflict(
            fmt::format("{} is the last enabled platform admin; make someone else one first", u.email));
      }
    }
    if (platform_admin) {
      Stmt st(db, "UPDATE users SET platform_admin = ?2 WHERE id = ?1");
      st.int64(1, id).int64(2, *platform_admin ? 1 : 0).run();
    }
    if (disabled) {
      Stmt st(db, "UPDATE users SET disabled = ?2 WHERE id = ?1");
      st.int64(1, id).int64(2, *disabled ? 1 : 0).run();
      if (*disabled) {
        Stmt del(db, "DELETE FROM sessions WHERE user_id = ?1");
        del.int64(1, id).run();
      }
    }
    // Read before the commit, so the answer shows this change and not a later one.
    User after = external::user_in(db, id);
    tx.commit();
    return after;
  });
}

std::vector<Membership> AuthStore::memberships(std::int64_t user_id) const {
  return with_db([&](const Db&) {
    auto st = cached("SELECT org, role FROM memberships WHERE user_id = ?1 ORDER BY org");
    st->int64(1, user_id);
    // A stored org or role that does not parse fails the whole call with a Db error; no row is
    // skipped.
    std::vector<Membership> out;
    while (st->step()) out.push_back(Membership{sql::org_col(*st, 0), sql::role_col(*st, 1)});
    return out;
  });
}

std::vector<std::pair<User, Role>> AuthStore::list_members(const OrgId& org) const {
  return with_db([&](const Db& db) {
    // The user columns fill 0 to 6, which puts the role at 7. Adding a column to `kUserCols` moves
    // it.
    Stmt st(db, fmt::format("SELECT {}, m.role FROM memberships m JOIN users u ON u.id = m.user_id "
                            "WHERE m.org = ?1 ORDER BY u.email",
                            sql::kUserCols));
    st.text(1, org.str());
    std::vector<std::pair<User, Role>> out;
    while (st.step()) out.emplace_back(sql::user_row(st, 0), sql::role_col(st, 7));
    return out;
  });
}

// nullopt means not a member, which is distinct from any role.
std::optional<Role> AuthStore::role_of(std::int64_t user_id, const OrgId& org) const {
  return with_db([&](const Db&) -> std::optional<Role> {
    auto st = cached("SELECT role FROM memberships WHERE user_id = ?1 AND org = ?2");
    st->int64(1, user_id).text(2, org.str());
    if (!st->step()) return std::nullopt;
    return sql::role_col(*st, 0);
  });
}

void AuthStore::set_member(const OrgId& org, std::int64_t user_id, Role role) {
  const auto now = clock_();
  with_db([&](const Db& db) {
    Transaction tx(db);
    // The org's row comes first, so that a constraint failure on the membership points to the user
    // and can be reported as such.
    sql::ensure_org_tx(db, org, now);
    // Making someone an owner cannot lower the number of owners. For any other role, a sole owner
    // is refused, and the org row just added is not committed either.
    if (role != Role::Owner) sql::refuse_last_owner(db, org, user_id, "demote");
    try {
      // For an existing member only the role changes; `created_at` keeps the time of joining.
      Stmt st(db,
              "INSERT INTO memberships (user_id, org, role, created_at) VALUES (?1, ?2, ?3, ?4) "
              "ON CONFLICT (user_id, org) DO UPDATE SET role = excluded.role");
      st.int64(1, user_id).text(2, org.str()).text(3, role::name(role)).int64(4, now).run();
    } catch (const kyv_core::error::Error&) {
      // `db_error` reads the connection's last failure, so it must run before any other statement.
      auto e = sql::db_error(db);
      if (e.is_constraint()) throw AuthError::not_found(fmt::format("user {}", user_id));
      throw e;
    }
    tx.commit();
  });
}

bool AuthStore::remove_member(const OrgId& org, std::int64_t user_id) {
  return with_db([&](const Db& db) {
    Transaction tx(db);
    sql::refuse_last_owner(db, org, user_id, "remove");
    Stmt del(db, "DELETE FROM memberships WHERE org = ?1 AND user_id = ?2");
    del.text(1, org.str()).int64(2, user_id).run();
    // Must be read before the token delete, which overwrites the count: a member without tokens
    // would then be reported as not removed.
    const bool removed = db.changes() > 0;
    // Tokens belong to one user in one org, so those the user has in other orgs stay.
    Stmt tokens(db, "DELETE FROM api_tokens WHERE org = ?1 AND user_id = ?2");
    tokens.text(1, org.str()).int64(2, user_id).run();
    tx.commit();
    return removed;
  });
}

void AuthStore::ensure_org(const OrgId& org) {
  const auto now = clock_();
  with_db([&](const Db& db) { sql::ensure_org_tx(db, org, now); });
}

bool AuthStore::delete_org(const OrgId& org) {
  return with_db([&](const Db& db) {
    Stmt st(db, "DELETE FROM orgs WHERE name = ?1");
    st.text(1, org.str()).run();
    return db.changes() > 0;
  });
}

std::vector<OrgId> AuthStore::list_orgs() const {
  return with_db([&](const Db& db) {
    Stmt st(db, "SELECT name FROM orgs ORDER BY name");
    std::vector<OrgId> out;
    while (st.step()) out.push_back(sql::org_col(st, 0));
    return out;
  });
}

// ---- first-run setup

bool AuthStore::setup_needed() const {
  return with_db([&](const Db& db) {
    // Disabled users count too: setup is needed only while the table is empty.
    Stmt st(db, "SELECT NOT EXISTS (SELECT 1 FROM users)");
    return st.step() && st.column_int64(0) != 0;
  });
}

// Creates the first user as platform admin and as owner of the default org, in one transaction, so
// a failure part-way does not leave a user that would make `setup_needed` answer false.
User AuthStore::first_admin(std::string_view email, std::string_view name,
                            const std::optional<std::string>& password,
                            const std::optional<external::ExternalIdentity>& identity) {
  const auto e = normalize_email(email);
  const auto n = clean_name(name);
  std::optional<std::string> hash;
  if (password) hash = hash_pw(*password);
  const auto now = clock_();
  const auto id = with_db([&](const Db& db) {
    Transaction tx(db);
    // Counted inside the transaction that inserts, so a setup that already committed is seen here.
    Stmt count(db, "SELECT COUNT(*) FROM users");
    if (count.step() && count.column_int64(0) > 0) throw AuthError::conflict("setup is already done");
    Stmt ins(db,
             "INSERT INTO users (email, name, password_hash, platform_admin, created_at) "
             "VALUES (?1, ?2, ?3, 1, ?4)");
    ins.text(1, e).text(2, n).opt_text(3, hash).int64(4, now).run();
    const auto uid = db.last_insert_rowid();
    if (identity) {
      const auto ie = external::normalized_email(*identity);
      // Verified only if the identity says so and its address is the account's own, ASCII case
      // aside. One with another address, or none, is still linked but stored as unverified.
      const bool verified = identity->email_verified && ie && kyv_core::text::iequals_ascii(*ie, e);
      external::insert_identity(db, uid, *identity, ie, verified, now);
    }
    const auto def = OrgId::default_org();
    // The org's row goes in before the membership that names it.
    sql::ensure_org_tx(db, def, now);
    Stmt m(db, "INSERT INTO memberships (user_id, org, role, created_at) VALUES (?1, ?2, 'owner', ?3)");
    m.int64(1, uid).text(2, def.str()).int64(3, now).run();
    tx.commit();
    return uid;
  });
  return user(id);
}

}  // namespace kyv_server::auth

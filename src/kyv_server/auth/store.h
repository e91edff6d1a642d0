// The accounts store: the one object over kyv.db through which users, orgs,
// memberships, sessions, tokens, invitations, identities and keys are read
// and changed, and through which a presented credential becomes a
// principal. One connection behind one mutex for every write and most
// reads; presented credentials are checked over a pool of read-only
// connections of their own (the file is in WAL mode, so readers run beside
// the writer and each other, and each sees every commit made before it
// began). Password hashing never runs under the mutex, and no limiter's
// mutex is held with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/sqlite.h"
#include "kyv_server/auth/agent_identities.h"
#include "kyv_server/auth/config.h"
#include "kyv_server/auth/error.h"
#include "kyv_server/auth/external.h"
#include "kyv_server/auth/limit.h"
#include "kyv_server/auth/passkeys.h"
#include "kyv_server/auth/principal.h"
#include "kyv_server/auth/secret.h"
#include "kyv_server/auth/sql.h"
#include "kyv_server/auth/ssh_keys.h"
#include "kyv_server/auth/superadmin.h"

namespace kyv_server::server::http {
struct Request;
}

namespace kyv_server::auth::webauthn {
struct Registration;
}

namespace kyv_server::auth {

// Whole seconds since the epoch; 0 for a clock set before it.
std::int64_t unix_now();
using Clock = std::function<std::int64_t()>;

// Trimmed, lower-cased, one "@" with text on both sides, a domain not
// starting with ".", no white space or control character, at most 254
// bytes; Invalid otherwise.
std::string normalize_email(std::string_view email);
// Trimmed, at most 100 characters, no control character; Invalid otherwise.
std::string clean_name(std::string_view name);
// A duration's whole seconds, capped at 2^62-1, so that adding it to a time
// cannot overflow.
std::int64_t capped_secs(std::uint64_t secs);

struct LoginMeta {
  std::optional<std::string> user_agent;
  std::optional<std::string> ip;
};

struct Session {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::int64_t created_at = 0;
  std::int64_t last_seen = 0;
  std::int64_t expires_at = 0;
  std::int64_t idle_expires_at = 0;
  std::optional<std::string> user_agent;
  std::optional<std::string> ip;
  nlohmann::ordered_json to_json() const;
};

struct NewSession {
  std::string secret;
  Session session;
};

struct ApiToken {
  std::int64_t id = 0;
  std::string name;
  std::int64_t user_id = 0;
  std::optional<OrgId> org;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_used;
  std::optional<std::int64_t> expires_at;
  std::vector<std::string> scopes;
  nlohmann::ordered_json to_json() const;
};

struct NewApiToken {
  std::string secret;
  ApiToken token;
};

struct Invitation {
  std::int64_t id = 0;
  OrgId org = OrgId::default_org();
  std::string email;
  Role role = Role::Viewer;
  std::optional<std::int64_t> invited_by;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> accepted_at;
  nlohmann::ordered_json to_json() const;
};

struct NewInvitation {
  std::string secret;
  Invitation invitation;
};

struct Accepted {
  User user;
  OrgId org;
  Role role;
  bool created = false;
};

class AuthStore {
 public:
  // Opens (creating and migrating) the file and builds the store over it.
  static std::unique_ptr<AuthStore> open_with(const std::filesystem::path& path, AuthConfig config);
  static std::unique_ptr<AuthStore> build(kyv_core::sqlite::Db db, std::filesystem::path path,
                                          AuthConfig config, Clock clock = unix_now);

  AuthStore(const AuthStore&) = delete;
  AuthStore& operator=(const AuthStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const AuthConfig& config() const { return config_; }
  std::int64_t now() const { return clock_(); }

  // Passwords: the switch, the policy, then Argon2id with the store's
  // parameters.
  std::string hash_pw(std::string_view password) const;
  // Whether the password matches the stored hash. Both run under the
  // hashing gate: as many at once as there are cores (fewer when more
  // would take over 128 MiB), a short queue behind them, RateLimited
  // (retry after 1 s) beyond it.
  bool check_pw(std::string_view password, const std::string& hash) const;
  // The store's dummy hash string, made once on first need.
  const std::string& dummy_hash() const;

  // Users, orgs and memberships.
  User create_user(std::string_view email, std::string_view name,
                   const std::optional<std::string>& password, bool platform_admin);
  User user(std::int64_t id) const;
  std::optional<User> user_by_email(std::string_view email) const;
  std::vector<User> list_users() const;
  std::optional<Principal> principal_for_email(std::string_view email) const;
  void set_disabled(std::int64_t id, bool disabled);
  void set_platform_admin(std::int64_t id, bool admin);
  std::int64_t other_platform_admins(std::int64_t id) const;
  // Sets the platform-admin flag, then the disabled flag (ending the user's
  // sessions), each when given, in one immediate transaction. Taking either
  // from a platform admin when no other enabled one remains is Conflict;
  // the count and the change share the transaction, so two admins demoting
  // each other at once leave one.
  User change_user(std::int64_t id, std::optional<bool> platform_admin, std::optional<bool> disabled);
  std::vector<Membership> memberships(std::int64_t user_id) const;
  std::vector<std::pair<User, Role>> list_members(const OrgId& org) const;
  std::optional<Role> role_of(std::int64_t user_id, const OrgId& org) const;
  void set_member(const OrgId& org, std::int64_t user_id, Role role);
  bool remove_member(const OrgId& org, std::int64_t user_id);
  void ensure_org(const OrgId& org);
  bool delete_org(const OrgId& org);
  std::vector<OrgId> list_orgs() const;

  // First-run setup.
  bool setup_needed() const;
  User first_admin(std::string_view email, std::string_view name,
                   const std::optional<std::string>& password,
                   const std::optional<external::ExternalIdentity>& identity);

  // Sessions and password sign-in.
  NewSession login(std::string_view email, std::string_view password, const LoginMeta& meta);
  NewSession start_session(std::int64_t user_id, const LoginMeta& meta);
  std::optional<std::pair<Session, User>> session(std::string_view secret);
  std::optional<Principal> authenticate_session(std::string_view secret);
  // Who the request is by its first Authorization header (a bearer API
  // token) or, without one, its kyv_session cookie; absent for anything
  // else, after one line on standard error for a refused credential.
  std::optional<Principal> principal_from_request(const server::http::Request& req);
  std::vector<Session> list_sessions(std::int64_t user_id) const;
  bool revoke_session(std::int64_t user_id, std::int64_t session_id);
  bool logout(std::string_view secret);
  std::optional<std::int64_t> last_active(std::int64_t user_id) const;
  void prune();
  Session session_row(const kyv_core::sqlite::Stmt& st, int first) const;
  // The per-client-address sign-in limiter, shared with the accounts API.
  limit::RateLimiter& login_ip_limiter() { return login_ip_; }

  // API tokens.
  NewApiToken create_api_token_scoped(std::int64_t user_id, const std::optional<OrgId>& org,
                                      std::string_view name,
                                      const std::optional<kyv_core::flex::Duration>& expiry,
                                      const std::vector<std::string>& scopes);
  ApiToken api_token(std::int64_t id) const;
  std::optional<Principal> authenticate_token(std::string_view secret);
  std::vector<ApiToken> list_api_tokens(std::int64_t user_id) const;
  std::vector<ApiToken> list_org_api_tokens(const OrgId& org) const;
  std::vector<ApiToken> list_all_api_tokens() const;
  bool revoke_api_token(std::int64_t id);

  // Invitations and password changes.
  NewInvitation create_invitation(std::optional<std::int64_t> inviter, const OrgId& org,
                                  std::string_view email, Role role);
  std::optional<Invitation> invitation(std::string_view secret) const;
  std::vector<Invitation> list_invitations(const OrgId& org) const;
  bool revoke_invitation(const OrgId& org, std::int64_t id);
  Accepted accept_invitation(std::string_view secret, std::string_view name, std::string_view password);
  Accepted accept_invitation_as(std::string_view secret, std::int64_t user_id);
  Accepted finish_accept(const Invitation& inv, bool existing, std::int64_t user_id,
                         const std::optional<std::string>& name,
                         const std::optional<std::string>& password_hash);
  std::optional<std::string> request_password_reset(std::string_view email);
  User reset_password(std::string_view secret, std::string_view new_password);
  void change_password(std::int64_t user_id, std::string_view current, std::string_view new_password,
                       std::optional<std::int64_t> keep_session);
  void set_password(std::int64_t user_id, std::string_view new_password);

  // External identities.
  std::pair<User, external::ExternalOutcome> external_sign_in(
      const external::ExternalIdentity& id, const std::optional<std::string>& invitation_token,
      bool open_signup);
  external::Identity link_identity(std::int64_t user_id, const external::ExternalIdentity& id);
  std::vector<external::Identity> list_identities(std::int64_t user_id) const;
  bool unlink_identity(std::int64_t user_id, std::int64_t identity_id);
  std::int64_t ways_in(std::int64_t user_id) const;

  // Passkeys. The sign-in records its counter with a compare-and-set on
  // the counter it verified against; a deletion keeps one way in.
  external::Passkey add_passkey(std::int64_t user_id, std::string_view user_handle,
                                const webauthn::Registration& reg, std::string_view name,
                                const std::vector<std::string>& transports);
  void use_passkey(std::int64_t passkey_id, std::uint32_t verified_count, std::uint32_t new_count);
  std::vector<external::Passkey> list_passkeys(std::int64_t user_id) const;
  bool delete_passkey(std::int64_t user_id, std::int64_t passkey_id);
  std::optional<std::string> passkey_user_handle(std::int64_t user_id) const;
  std::optional<external::StoredPasskey> passkey_by_credential(std::string_view credential_id) const;

  // Superadmin tokens and identities.
  superadmin::NewSuperadminToken create_superadmin_token(
      std::string_view name, const std::optional<kyv_core::flex::Duration>& expires_in);
  superadmin::SuperadminToken superadmin_token(std::int64_t id) const;
  std::vector<superadmin::SuperadminToken> list_superadmin_tokens() const;
  bool revoke_superadmin_token(std::int64_t id);
  std::optional<superadmin::SuperadminToken> authenticate_superadmin_token(std::string_view secret);
  superadmin::SuperadminIdentity add_superadmin_identity(AgentKind kind, std::string_view value,
                                                         std::string_view added_by);
  std::vector<superadmin::SuperadminIdentity> list_superadmin_identities() const;
  superadmin::SuperadminIdentity remove_superadmin_identity(AgentKind kind, std::string_view value);

  // Org agent identities.
  agent_identities::AgentIdentity set_agent_identity(const OrgId& org, AgentKind kind,
                                                     std::string_view subject, Role role,
                                                     std::string_view note,
                                                     std::string_view created_by);
  std::vector<agent_identities::AgentIdentity> list_agent_identities(const OrgId& org) const;
  bool remove_agent_identity(const OrgId& org, std::int64_t id);
  std::vector<std::pair<OrgId, Role>> agent_orgs(AgentKind kind,
                                                 const std::vector<std::string>& subjects) const;
  std::optional<Principal> principal_for_tailnet(std::string_view login, std::string_view node,
                                                 const std::vector<std::string>& tags) const;
  std::optional<Principal> principal_for_access_agent(
      const std::optional<std::string>& email, const std::optional<std::string>& common_name) const;

  // SSH keys.
  ssh_keys::SshKey add_ssh_key(std::int64_t user_id, std::string_view line,
                               const std::optional<std::string>& name);
  bool has_ssh_key(std::int64_t user_id, std::string_view fingerprint) const;
  std::vector<ssh_keys::SshKey> list_ssh_keys(std::int64_t user_id) const;
  void touch_ssh_key(std::int64_t user_id, std::string_view fingerprint);
  bool delete_ssh_key(std::int64_t user_id, std::int64_t key_id);

  // Runs `f` with the connection under the store's mutex, SQLite failures
  // as Db errors.
  template <class F>
  auto with_db(F&& f) const -> decltype(f(std::declval<const kyv_core::sqlite::Db&>())) {
    std::lock_guard lock(mu_);
    return sql::guard(db_, [&] { return f(db_); });
  }

 private:
  // One read-only connection of the pool, with statements prepared once.
  struct Reader {
    kyv_core::sqlite::Db db;
    std::unordered_map<std::string, std::unique_ptr<kyv_core::sqlite::Stmt>> stmts;
    kyv_core::sqlite::Stmt& stmt(const std::string& sql);
  };
  // A reader taken from the pool for one check, given back when dropped.
  class Lease {
   public:
    Lease(const AuthStore& store, std::unique_ptr<Reader> r) : store_(store), r_(std::move(r)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    Reader& operator*() const { return *r_; }
    Reader* operator->() const { return r_.get(); }

   private:
    const AuthStore& store_;
    std::unique_ptr<Reader> r_;
  };
  Lease reader() const;
  // Runs `f` over a pooled reader inside one read transaction, so the
  // lookups of one check see one state of the file.
  template <class F>
  auto with_reader(F&& f) const -> decltype(f(std::declval<Reader&>())) {
    auto r = reader();
    return sql::guard(r->db, [&] {
      kyv_core::sqlite::Transaction tx(r->db, kyv_core::sqlite::Transaction::Mode::Deferred);
      auto out = f(*r);
      tx.commit();
      return out;
    });
  }

  // A statement prepared once and reset after each use; only under the
  // mutex, and never the same text twice at once.
  class Cached {
   public:
    explicit Cached(kyv_core::sqlite::Stmt& s) : s_(s) {}
    Cached(const Cached&) = delete;
    Cached& operator=(const Cached&) = delete;
    ~Cached() { s_.reset(); }
    kyv_core::sqlite::Stmt* operator->() const { return &s_; }
    kyv_core::sqlite::Stmt& operator*() const { return s_; }

   private:
    kyv_core::sqlite::Stmt& s_;
  };
  Cached cached(const std::string& sql) const;

  AuthStore(kyv_core::sqlite::Db db, std::filesystem::path path, AuthConfig config, Clock clock);
  secret::Argon2Params argon2() const;
  std::int64_t max_age() const;
  std::int64_t idle() const;
  void prune_locked(const kyv_core::sqlite::Db& db, std::int64_t now) const;

  std::filesystem::path path_;
  AuthConfig config_;
  Clock clock_;
  mutable std::mutex mu_;
  kyv_core::sqlite::Db db_;
  // After db_: finalized before the connection closes.
  mutable std::unordered_map<std::string, std::unique_ptr<kyv_core::sqlite::Stmt>> stmts_;
  limit::RateLimiter login_email_;
  limit::RateLimiter login_ip_;
  limit::RateLimiter reset_;
  mutable limit::HashGate hash_gate_;
  // Idle readers; each check takes one (or opens one) and gives it back.
  mutable std::mutex readers_mu_;
  mutable std::vector<std::unique_ptr<Reader>> readers_;
  mutable std::once_flag dummy_once_;
  mutable std::string dummy_;
};

}  // namespace kyv_server::auth

// What an outside party vouches for about a person signing in: a provider
// account or an edge identity, and the links kept for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kyv_core/sqlite.h"
#include "kyv_server/auth/principal.h"

namespace kyv_server::auth::external {

struct ExternalIdentity {
  std::string provider;
  std::string subject;
  std::optional<std::string> email;
  std::optional<std::string> name;
  bool email_verified = false;
};

// One linked provider account.
struct Identity {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::string provider;
  std::string subject;
  std::optional<std::string> email;
  bool email_verified = false;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_used;
  nlohmann::ordered_json to_json() const;
};

enum class ExternalOutcome { Existing, Linked, Created };

// The e-mail an identity vouches for: normalised, or none when absent,
// unverified or not an address.
std::optional<std::string> verified_email(const ExternalIdentity& id);
// Its e-mail normalised, none when absent or not an address.
std::optional<std::string> normalized_email(const ExternalIdentity& id);

// Helpers on the open connection, inside the caller's transaction.
inline constexpr std::string_view kIdentityCols =
    "id, user_id, provider, subject, email, email_verified, created_at, last_used";
Identity identity_row(const kyv_core::sqlite::Stmt& st);
void insert_identity(const kyv_core::sqlite::Db& db, std::int64_t user_id, const ExternalIdentity& id,
                     const std::optional<std::string>& email, bool verified, std::int64_t now);
std::optional<std::string> invitation_by_token(const kyv_core::sqlite::Db& db, std::string_view token,
                                               std::int64_t now);
struct Pending {
  std::int64_t id;
  OrgId org;
  Role role;
};
std::vector<Pending> pending_invitations(const kyv_core::sqlite::Db& db, std::string_view email,
                                         std::int64_t now);
User user_in(const kyv_core::sqlite::Db& db, std::int64_t user_id);
std::int64_t ways_in(const kyv_core::sqlite::Db& db, std::int64_t user_id);

}  // namespace kyv_server::auth::external

namespace kyv_server::auth::edge {

// Who a tailnet or an edge access service vouches for on one request.
struct EdgeIdentity {
  AgentKind kind = AgentKind::Tailnet;
  std::string subject;
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> node;
  bool can_claim = false;

  external::ExternalIdentity external() const;
  nlohmann::ordered_json to_json() const;
};

// The value when it reads as an e-mail address (an "@" not first, a dotted
// domain not starting with ".", no final "." and no white space).
std::optional<std::string> login_email(std::string_view value);

}  // namespace kyv_server::auth::edge

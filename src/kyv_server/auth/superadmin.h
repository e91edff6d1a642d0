// Superadmins: the host's operators, above every org. Their bearer tokens,
// the identities that admit them, and the principal they act with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_server/auth/principal.h"

namespace kyv_server::auth {
class AuthStore;
}

namespace kyv_server::auth::superadmin {

struct SuperadminToken {
  std::int64_t id = 0;
  std::string name;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_used;
  std::optional<std::int64_t> expires_at;
  nlohmann::ordered_json to_json() const;
};

struct NewSuperadminToken {
  SuperadminToken token;
  std::string secret;
};

struct SuperadminIdentity {
  std::int64_t id = 0;
  AgentKind kind = AgentKind::Tailnet;
  std::string value;
  std::int64_t added_at = 0;
  std::string added_by;

  bool admits_access(const std::optional<std::string>& email,
                     const std::optional<std::string>& common_name) const;
  bool admits_tailnet(std::string_view login, const std::vector<std::string>& tags) const;
  nlohmann::ordered_json to_json() const;
};

struct Superadmin {
  Principal principal;
  SuperadminSource source;

  // A superadmin without an account.
  static std::shared_ptr<const Superadmin> synthetic(SuperadminSource source);
  // A superadmin acting as an existing user, with that user's memberships.
  static std::shared_ptr<const Superadmin> as_user(SuperadminSource source, User user,
                                                   const AuthStore& store);
};

}  // namespace kyv_server::auth::superadmin

namespace kyv_server::auth::dev {

// KYV_DEV_SUPERADMIN: nothing when absent or blank; any other value fails,
// in every build.
void superadmin(const std::optional<std::string>& value);

}  // namespace kyv_server::auth::dev

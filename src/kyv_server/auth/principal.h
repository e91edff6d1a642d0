// Who calls: the principal every authenticated request carries, with its
// account, its org roles, how it signed in and its token scopes.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/org.h"

namespace kyv_server::auth {

using kyv_core::org::OrgId;

// An org role, least to most; each includes those below it.
enum class Role { Viewer = 0, Member = 1, Admin = 2, Owner = 3 };

namespace role {
// Exactly "viewer", "member", "admin" or "owner"; Invalid otherwise.
Role parse(std::string_view text);
std::string_view name(Role r);
nlohmann::ordered_json to_json(Role r);
// The text, or an object holding the text as its only key with null.
Role from_json(const nlohmann::json& j);
}  // namespace role

// One scope of an API token.
class Scope {
 public:
  enum class Kind { Read, Deploy, Admin, Tool };
  // Trimmed; "read", "deploy", "admin" or "tool:GLOB".
  static Scope parse(std::string_view text);
  // At most 32; each parsed, rendered canonically, repeats dropped.
  static std::vector<std::string> normalize(const std::vector<std::string>& texts);
  std::string as_string() const;
  Kind kind() const { return kind_; }
  const std::string& glob() const { return glob_; }

 private:
  Scope(Kind k, std::string glob) : kind_(k), glob_(std::move(glob)) {}
  Kind kind_;
  std::string glob_;
};

// How an edge identity is known: a tailnet login or tag, or an access
// e-mail address or service token.
enum class AgentKind { Tailnet, Access };

namespace agent_kind {
std::string_view name(AgentKind k);
std::optional<AgentKind> parse(std::string_view text);
nlohmann::ordered_json to_json(AgentKind k);
AgentKind from_json(const nlohmann::json& j);
}  // namespace agent_kind

// A user as callers see it; the hash itself never leaves the store.
struct User {
  std::int64_t id = 0;
  std::string email;
  std::string name;
  bool platform_admin = false;
  std::int64_t created_at = 0;
  bool disabled = false;
  bool has_password = false;

  nlohmann::ordered_json to_json() const;
  bool operator==(const User&) const = default;
};

struct Membership {
  OrgId org;
  Role role;
  nlohmann::ordered_json to_json() const;
  bool operator==(const Membership&) const = default;
};

// How a superadmin came in.
struct SuperadminSource {
  struct Token {
    std::int64_t id;  // no initializer: the variant value-initializes it
    std::string name;
    bool operator==(const Token&) const = default;
  };
  struct Tailnet {
    std::string login;
    std::string node;
    std::vector<std::string> tags;
    bool operator==(const Tailnet&) const = default;
  };
  struct Access {
    std::string name;
    bool service_token = false;
    bool operator==(const Access&) const = default;
  };
  struct Dev {
    std::string email;
    bool operator==(const Dev&) const = default;
  };
  std::variant<Token, Tailnet, Access, Dev> v;

  std::string label() const;
  nlohmann::ordered_json to_json() const;
  bool operator==(const SuperadminSource&) const = default;
};

// How a principal signed in.
struct PrincipalKind {
  struct Session {
    std::int64_t id;  // no initializer: the variant value-initializes it
    bool operator==(const Session&) const = default;
  };
  struct ApiToken {
    std::int64_t id = 0;
    std::string name;
    std::optional<OrgId> org;
    std::vector<std::string> scopes;
    bool operator==(const ApiToken&) const = default;
  };
  struct Access {
    bool operator==(const Access&) const = default;
  };
  struct Superadmin {
    SuperadminSource source;
    bool operator==(const Superadmin&) const = default;
  };
  struct Workspace {
    OrgId org;
    std::string name;
    bool operator==(const Workspace&) const = default;
  };
  struct Agent {
    std::string label;
    bool operator==(const Agent&) const = default;
  };
  std::variant<Session, ApiToken, Access, Superadmin, Workspace, Agent> v;

  template <class T>
  const T* get() const { return std::get_if<T>(&v); }
  nlohmann::ordered_json to_json() const;
  bool operator==(const PrincipalKind&) const = default;
};

struct Principal {
  User user;
  std::vector<std::pair<OrgId, Role>> memberships;
  std::optional<OrgId> pinned_org;
  PrincipalKind kind;
  bool platform_admin = false;

  // The role of the first membership of that org, byte for byte.
  std::optional<Role> role_in(const OrgId& org) const;
  // Platform admin, or member and above in the org.
  bool can_admin_org(const OrgId& org) const;
  // A platform admin or superadmin narrowed to one org (owner there when
  // it owns it, admin otherwise); anyone else unchanged.
  Principal downscoped_to(const OrgId& org) const;

  static Principal agent(std::string label, std::vector<std::pair<OrgId, Role>> memberships);
  static Principal workspace(const OrgId& org, std::string name, Role role);
  bool operator==(const Principal&) const = default;
};

}  // namespace kyv_server::auth

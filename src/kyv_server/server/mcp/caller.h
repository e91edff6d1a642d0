// Who calls a tool, and which tools a listener offers at all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kyv_core/org.h"
#include "kyv_server/auth/principal.h"
#include "kyv_server/auth/superadmin.h"
#include "kyv_server/server/access.h"
#include "kyv_server/server/http.h"

namespace kyv_server::server::mcp {

using kyv_core::org::OrgId;

struct Caller {
  // Over the daemon's unix socket, with the peer's uid when known.
  struct Local {
    std::optional<std::uint32_t> uid;
  };
  // A valid edge assertion that named nobody else.
  struct Access {
    access::Identity identity;
  };
  // A network peer that presented nothing, where that is allowed.
  struct Unauthenticated {
    http::SocketAddr addr;
  };
  struct Principal {
    std::shared_ptr<const auth::Principal> principal;
  };
  struct Superadmin {
    std::shared_ptr<const auth::superadmin::Superadmin> superadmin;
  };
  std::variant<Local, Access, Unauthenticated, Principal, Superadmin> v;

  template <class T>
  const T* get() const { return std::get_if<T>(&v); }

  // How logs and the daemon name the caller.
  std::string text() const;
  // Platform administrators and superadmins narrowed to one org; anyone
  // else unchanged.
  Caller downscoped_to(const OrgId& org) &&;
  // Who made a change, for tools that record it: "socket" for the local
  // user, the source's label for a superadmin.
  std::optional<std::string> superadmin_source() const;
};

// Whole-name glob over Unicode characters: *, ?, [...] with ! or ^ to
// negate and a-z ranges; no escapes; case-sensitive.
bool glob_match(std::string_view pattern, std::string_view name);

struct ToolPolicy {
  std::vector<std::string> allow;
  std::vector<std::string> deny;

  // Comma-separated patterns, each trimmed, empty ones dropped.
  static ToolPolicy from_lists(std::string_view allow, std::string_view deny);
  // Allowed (or no allow list) and not denied.
  bool permits(std::string_view name) const;
};

}  // namespace kyv_server::server::mcp

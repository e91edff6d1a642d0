// Org agent identities: tailnet nodes and edge access callers an org
// admits as agents with a role.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_server/auth/principal.h"

namespace kyv_server::auth::agent_identities {

struct AgentIdentity {
  std::int64_t id = 0;
  OrgId org = OrgId::default_org();
  AgentKind kind = AgentKind::Tailnet;
  std::string subject;
  Role role = Role::Viewer;
  std::string note;
  std::int64_t created_at = 0;
  std::string created_by;
  nlohmann::ordered_json to_json() const;
};

// The ways agents and superadmins reach this daemon.
struct AgentWays {
  std::vector<std::string> tailnet_listen;
  std::vector<std::string> access_superadmins;
  std::vector<std::string> tailnet_superadmins;
  std::optional<std::string> public_url;
  bool access = false;
};

// The normal form of a subject of that kind, or Invalid.
std::string normalize_subject(AgentKind kind, std::string_view subject);

}  // namespace kyv_server::auth::agent_identities

// The org tools: list, read, create (or change an existing org's
// settings), update limits and delete orgs of this host, and the org
// settings record `org_create` reads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/org/info.h"
#include "kyv_core/record.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::orgs {

// The arguments of `org_create`. Limits given as null or "none" are lifted.
struct Settings {
  std::optional<std::string> org;
  std::optional<nlohmann::json> cpus, memory, disk, instances;
  std::optional<std::uint32_t> default_cpus;
  std::optional<std::string> default_memory;
  std::optional<std::vector<std::string>> egress, udp, domains;
  std::optional<std::string> ingress, cloudflare_account, cloudflare_zone, server;
  std::optional<nlohmann::json> placement;
  std::optional<bool> wait;
  std::vector<std::string> bind_roots;

  static const kyv_core::record::Table<Settings>& table();
  // As `org_create` reads them: Invalid "bad arguments: {}" for what does
  // not read.
  static Settings read(nlohmann::json args);
  // Checks the settings as `org_create` does and turns them into org
  // options over `existing` (what is not given stays as it is there).
  kyv_core::org::OrgOptions options(kyv_core::org::OrgOptions existing) const;
  // Whether the placement names this host: absent, "local", or no server.
  bool local() const;
};

// The arguments of `org_update`: the limits and defaults `org_create` also
// sets, each kept when left out.
struct UpdateArgs {
  std::optional<std::string> org;
  std::optional<nlohmann::json> cpus, memory, disk, instances;
  std::optional<std::uint32_t> default_cpus;
  std::optional<std::string> default_memory;
  std::optional<std::vector<std::string>> egress, udp;
  static const kyv_core::record::Table<UpdateArgs>& table();
};

struct DeleteArgs {
  std::optional<std::string> org;
  bool force = false;
  bool delete_vm = false;
  static const kyv_core::record::Table<DeleteArgs>& table();
};

inline constexpr ToolName<OrgArgs> kOrgList{"org_list"};
inline constexpr ToolName<OrgArgs> kOrgGet{"org_get"};
inline constexpr ToolName<Settings> kOrgCreate{"org_create"};
inline constexpr ToolName<UpdateArgs> kOrgUpdate{"org_update"};
inline constexpr ToolName<DeleteArgs> kOrgDelete{"org_delete"};

// The view `org_get` answers: the org's fields plus its service domain,
// whether service names are on, where it runs, its member count and its
// deployed stacks.
nlohmann::json view(const Daemon& d, const kyv_core::org::OrgInfo& info);

// A cpus or instances value of `org_update`: a number of at least 1 (or
// its decimal text), or "none" or null to lift the limit (nothing then).
std::optional<std::uint32_t> count_limit(const char* what, const nlohmann::json& value, bool& lift);

void register_tools(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d);

}  // namespace kyv_daemon::daemon::orgs

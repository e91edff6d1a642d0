// The org tools' argument records, org_nesting's among them, apart from
// their handlers so that the command line calls the tools with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/org/info.h"
#include "kyv_core/record.h"
#include "kyv_daemon/tool_name.h"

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

}  // namespace kyv_daemon::daemon::orgs

namespace kyv_daemon::daemon::workspaces::nesting {

// The tool's arguments: the org, which must be given here, and the switch
// (left out to read it).
struct NestingArgs {
  std::string org;
  std::optional<bool> allow_nesting;
  static const kyv_core::record::Table<NestingArgs>& table();
};
inline constexpr ToolName<NestingArgs> kOrgNesting{"org_nesting"};

}  // namespace kyv_daemon::daemon::workspaces::nesting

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
#include "kyv_daemon/org_args.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::orgs {


// The view `org_get` answers: the org's fields plus its service domain,
// whether service names are on, where it runs, its member count and its
// deployed stacks.
nlohmann::json view(const Daemon& d, const kyv_core::org::OrgInfo& info);

// A cpus or instances value of `org_update`: a number of at least 1 (or
// its decimal text), or "none" or null to lift the limit (nothing then).
std::optional<std::uint32_t> count_limit(const char* what, const nlohmann::json& value, bool& lift);

void register_tools(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d);

}  // namespace kyv_daemon::daemon::orgs

// The org secret tools: create, set, get, list, inspect, delete, refresh,
// re-encrypt, the recipients of inline values and the resolution of a
// compose project's secrets. Each resolves its org (a valid name of an org
// that exists) before anything else; no answer but `secret_get`'s and
// `secret_resolve`'s ever holds a value.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_core/record.h"
#include "kyv_core/spec/secret.h"
#include "kyv_core/stack/secrets.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/secret_args.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::secret_hooks {

// The org a call acts in: its `org` argument ("default" without one),
// checked as a name and against incusd, so no secret is ever stored for an
// org that does not exist. NotFound "org {}" otherwise.
kyv_core::org::OrgId org_of(const Daemon& d, const std::optional<std::string>& org);

// The change report of a new version: `version`, the stacks cycled, one
// record per service cycle and the users left alone.
nlohmann::json change_report(std::uint64_t version, const std::vector<kyv_core::stack::secrets::Cycle>& cycles);

void register_tools(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d);

}  // namespace kyv_daemon::daemon::secret_hooks

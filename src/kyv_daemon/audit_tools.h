// The tools that read the audit trail: `audit_list` pages through the audit
// log, `audit_verify` walks both hash chains, `history_query` reads the
// merged timeline. The two visibility rules decide which rows a caller may
// read; the event streams use them again.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kyv_server/audit.h"
#include "kyv_server/server/mcp/caller.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::audit {

// The audit-log rows a caller may read for an `org` argument (none: all
// its own), or the Forbidden refusal.
kyv_server::audit::Visibility visibility(const kyv_server::server::mcp::Caller& caller,
                                         const std::optional<std::string>& org);

// The history a caller may read: none for everything, else a list of org
// names (possibly empty), or the refusal.
std::optional<std::vector<std::string>> history_visibility(const kyv_server::server::mcp::Caller& caller,
                                                           const std::optional<std::string>& org);

// Adds `audit_list` and `audit_verify`.
void register_tools(kyv_server::server::mcp::Registry& r, std::shared_ptr<kyv_server::audit::AuditLog> log);
// Adds `history_query`.
void register_history(kyv_server::server::mcp::Registry& r, std::shared_ptr<kyv_server::audit::AuditLog> log);

}  // namespace kyv_daemon::daemon::audit

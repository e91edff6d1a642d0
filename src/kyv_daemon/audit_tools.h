// The tools that read the audit trail: `audit_list` pages through the audit
// log, `audit_verify` walks both hash chains, `history_query` reads the
// merged timeline. The two visibility rules decide which rows a caller may
// read; the event streams use them again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kyv_core/record.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/audit.h"
#include "kyv_server/history.h"
#include "kyv_server/server/mcp/caller.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::audit {

// The tools' arguments: the filters a caller may set, made into the audit
// log's queries.
struct AuditListArgs {
  std::optional<std::string> org;
  bool platform = false;
  std::optional<std::string> actor;
  std::optional<std::int64_t> user_id;
  std::optional<std::int64_t> token_id;
  std::optional<std::string> action;
  std::optional<std::string> target;
  std::optional<std::string> outcome;
  std::optional<std::string> surface;
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  std::optional<std::int64_t> before;
  std::optional<std::int64_t> after;
  std::optional<std::uint64_t> limit;
  static const kyv_core::record::Table<AuditListArgs>& table();
  kyv_server::audit::Query query() const;
};

struct HistoryQueryArgs {
  std::optional<std::string> org;
  bool platform = false;
  std::optional<std::string> object;
  bool exact = false;
  std::optional<std::string> kind;
  std::optional<std::string> source;
  std::optional<std::string> actor;
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  std::optional<std::string> before;
  std::optional<std::uint64_t> limit;
  bool ascending = false;
  bool correlate = false;
  static const kyv_core::record::Table<HistoryQueryArgs>& table();
  kyv_server::history::HistoryQuery query() const;
};

inline constexpr ToolName<AuditListArgs> kAuditList{"audit_list"};
inline constexpr ToolName<OrgArgs> kAuditVerify{"audit_verify"};
inline constexpr ToolName<HistoryQueryArgs> kHistoryQuery{"history_query"};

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

// The audit of tool calls: the callback that turns every call (and every
// terminal or SSH session opening and closing) into one audit row unless it
// is a plain read, the class of a call that authorization reads, the token
// scope rule and the argument keys a row may keep. All but the callback are
// pure; the callback runs on connection threads, the log serializes appends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/error.h"
#include "kyv_server/audit.h"
#include "kyv_server/server.h"
#include "kyv_server/server/mcp/caller.h"
#include "kyv_server/server/mcp/hooks.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon {

// What a call does: only reads, and whether it reads secrets. A call that
// reads secrets is never read-only.
struct ToolClass {
  bool read_only = false;
  bool secret_read = false;
  bool operator==(const ToolClass&) const = default;
};

namespace audit {

using kyv_server::server::mcp::Audited;
using kyv_server::server::mcp::Caller;

// The class of a call from the tool's annotations and the call's arguments.
ToolClass class_for(const kyv_server::server::mcp::Tool& tool, const nlohmann::json& args);

// Whether a token's scopes cover the tool; no scopes cover everything.
bool scope_allows(const std::vector<std::string>& scopes, std::string_view tool, bool read_only);

// The allow-listed arguments a row may keep: booleans, numbers and short
// printable strings; an empty object for arguments that are not an object.
nlohmann::json safe_details(const nlohmann::json& args);

// Names that act on the platform rather than one org: their rows take an
// org only from an explicit, valid `org` argument.
bool platform_level(std::string_view name);

// The row's target: an org tool's "org", else the first naming detail.
std::optional<std::string> target(std::string_view name, const nlohmann::json& details);

// The row's org: a valid `org` argument; without one, "default" for a call
// inside an org and none for a platform-level one.
std::optional<std::string> row_org(std::string_view name, const nlohmann::json& args);

// Who a row names.
kyv_server::audit::Actor actor(const Caller& caller);

// "ok" without an error, else the error's JSON code.
std::string outcome(const kyv_core::error::Error* error);

// The row for a call, or none for a plain read that is not to be recorded.
std::optional<kyv_server::audit::NewEntry> entry(const Audited& call, bool audit_all);

// The row written when a call is admitted, before it runs (outcome
// "started"): every call that is not read-only has one, so a daemon killed
// while the call runs leaves it behind; none for read-only calls.
std::optional<kyv_server::audit::NewEntry> started_entry(const Audited& call, bool audit_all);

// The endpoint's acceptance callback: appends the "started" row and
// answers its id; a row that cannot be written refuses the call with the
// log's "audit log: ..." error, so nothing changes unrecorded.
kyv_server::server::mcp::Hook<std::optional<std::int64_t>(const Audited&)> accepted_hook(
    std::shared_ptr<kyv_server::audit::AuditLog> log, bool audit_all);

// The endpoint's audit callback: appends each call's row (its outcome; a
// call with a "started" row names it in `started_row`); a failed append is
// reported on standard error and the answer stands, for the call has run.
kyv_server::server::mcp::Hook<void(const Audited&)> hook(std::shared_ptr<kyv_server::audit::AuditLog> log,
                                                         bool audit_all);

// The outcome of a call the daemon's stop cut short.
inline constexpr std::string_view kInterrupted = "interrupted by a restart";

// At start-up, before any call is admitted: every "started" row that no
// outcome row names (its call died with the daemon) gets one, outcome
// kInterrupted at this time, the started row's caller, action and details
// with `started_row`. The number of rows written; the log's errors as they
// are.
std::size_t close_interrupted(kyv_server::audit::AuditLog& log);


}  // namespace audit
}  // namespace kyv_daemon::daemon

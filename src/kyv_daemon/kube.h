// The instance views' shared pieces: the log window the logs tools cut
// their output with, the point where the instance-view tools register, and
// the details an audit row keeps of a call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_daemon/context.h"
#include "kyv_daemon/registry.h"
#include "kyv_server/server/mcp/hooks.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::kube {

// The instance-view tools, after the sandbox tools; none yet.
void register_tools(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d,
                    const tools::Ann& ann);

// What an audit row keeps of a call: its allow-listed arguments. The
// instance-view tools add what they did here, so every row's details come
// from this one place.
nlohmann::json details(const kyv_server::server::mcp::Audited& call);

namespace look {

// A `since` text as milliseconds since the epoch: a duration back from
// now (saturating far in the past), else an RFC 3339 time.
std::int64_t since_cutoff(std::string_view since);

// The timestamp a log line starts with (a journal's +HHMM offset read as
// +HH:MM), in milliseconds; none for a line without one.
std::optional<std::int64_t> line_stamp(std::string_view line);

// Cuts each text in place: with a cutoff, drops stamped lines before it
// (unstamped lines go with the stamped line above them), then keeps the
// last `tail` lines. False when a cutoff was given and some non-empty text
// had no stamped line at all (that text is then kept whole).
bool window_logs(std::map<std::string, std::string>& logs, std::optional<std::int64_t> since, std::uint64_t tail);

}  // namespace look
}  // namespace kyv_daemon::daemon::kube

// `kyv audit` and `kyv history`: the daemon's audit.db read on the host,
// and the audit row every host-side change leaves in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kyv/args.h"
#include "kyv_core/flex.h"
#include "kyv_server/audit.h"

namespace kyv::audit {

// <state root>/audit.db, opened so that it removes nothing.
std::shared_ptr<kyv_server::audit::AuditLog> audit_log(const std::optional<std::filesystem::path>& state_dir);

// One row for a change made on the host (surface "cli", actor
// "local(uid N)"); a row that cannot be written is a warning on stderr.
void cli_audit(const std::optional<std::filesystem::path>& state_dir, const std::string& action,
               const std::optional<std::string>& org, const std::string& target, nlohmann::json details);

// Now minus the duration in milliseconds since the epoch, saturating
// instead of overflowing.
std::int64_t ms_ago(std::int64_t now_ms, const kyv_core::flex::Duration& d);

// "YYYY-MM-DD HH:MM:SS.mmm" of milliseconds since the epoch.
std::string fmt_time_ms(std::int64_t ms);
// The MESSAGE cell of a history row: the inferred cause added, then cut at
// 91 characters and more.
std::string history_message(const kyv_server::history::Item& item);

// One line of `kyv audit export`: the entry's JSON, compact, with its 19
// keys in column order, and "\n".
std::string entry_line(const kyv_server::audit::Entry& e);

args::Command audit_command();
args::Command history_command();

int audit_cmd(const std::string& sub, const args::Matches& m);
int history_cmd(const args::Matches& m);

}  // namespace kyv::audit

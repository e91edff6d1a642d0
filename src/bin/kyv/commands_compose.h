// The commands that act on a whole compose project straight through
// incusd: up, down, plan, logs and config.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv/args.h"
#include "kyv/ctx.h"
#include "kyv_core/compose/up.h"
#include "kyv_core/plan/action.h"

namespace kyv::project {

struct UpOptions {
  Duration timeout = std::chrono::seconds(10);  // clean shutdown before a kill
  bool detach = false;
  bool no_log_prefix = false;
  bool prune_devices = false;
  bool no_ready = false;
  bool json = false;
};

// Converges the services (all for an empty list), prints their published
// ports, then holds them in the foreground unless detached.
int up(const Ctx& ctx, const std::vector<std::string>& services, const UpOptions& options);
// Deletes the services' sandboxes (all for an empty list); with `volumes`
// also the file's unused named volumes.
int down(const Ctx& ctx, const std::vector<std::string>& services, bool volumes);
// Prints what up would change; 2 with `exit_code` when anything would.
int plan(const Ctx& ctx, const std::vector<std::string>& services, bool prune_devices, bool json, bool exit_code);
// Prints the recent output of one long-running service.
int logs(const Ctx& ctx, const std::string& service, std::uint64_t lines);
// The loaded project as YAML, or its service names in name order.
int config(const Ctx& ctx, bool services_only);

// One of the commands above, read from its parsed arguments; false when
// `cmd` is none of them.
bool run_compose_command(const std::string& cmd, const Ctx& ctx, const args::Matches& m, int& status);

// The text forms the commands print.
// "SERVICE KEY VALUE" per published port, in the given order.
std::string ports_text(const std::vector<kyv_core::compose::UpEntry>& entries);
// The reports as JSON, in the given order.
nlohmann::ordered_json reports_json(const std::vector<kyv_core::compose::UpEntry>& entries);
// A header "NAME (status):" per plan, then "  up to date" or its actions.
std::string plans_text(const std::vector<kyv_core::plan::SandboxPlan>& plans);
// True when some plan holds an action that is not a note.
bool has_changes(const std::vector<kyv_core::plan::SandboxPlan>& plans);

}  // namespace kyv::project

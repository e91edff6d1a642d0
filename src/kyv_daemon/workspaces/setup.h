// Setup scripts: the run of a workspace's first-boot script as root on a
// thread of its own, its state kept in the record under the record lock,
// its outcome and the tail of its output in the history.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/exec.h"
#include "kyv_daemon/workspaces/args.h"
#include "kyv_server/server/mcp/caller.h"

namespace kyv_daemon::daemon {
struct Daemon;
}

namespace kyv_daemon::daemon::workspaces::setup {

inline constexpr const char* kScript = "/run/kyv/setup.sh";
inline constexpr std::size_t kTailLines = 200;

// "/run/kyv/setup.sh" alone for a script with a "#!" line, else through
// /bin/sh.
std::vector<std::string> setup_argv(std::string_view script);
// The last n lines of standard output followed by standard error.
std::vector<std::string> tail(const kyv_core::exec::ExecOutput& out, std::size_t n);

nlohmann::json workspace_setup_run(const Daemon& d, const WorkspaceArgs& a,
                                   const kyv_server::server::mcp::Caller& caller);

}  // namespace kyv_daemon::daemon::workspaces::setup

// What a caller other than the host's own user or a superadmin may put into
// a specification: no host access beyond what `kyv serve`'s flags grant.
// Each check refuses with Invalid naming what was refused; once a check
// passes, the paths it read are the canonical paths it checked, so a link
// swapped in afterwards is never followed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/spec/compose.h"
#include "kyv_core/spec/sandbox.h"
#include "kyv_daemon/daemon.h"
#include "kyv_server/server/mcp/caller.h"

namespace kyv_daemon::daemon {

// Who may act as if they were on the host: the local socket's user and
// superadmins. Everyone else is remote and held to the rules below (host
// paths, compose documents, specifications).
bool is_remote(const kyv_server::server::mcp::Caller& caller);

}  // namespace kyv_daemon::daemon

namespace kyv_daemon::daemon::policy {

using kyv_daemon::daemon::RemotePolicy;

// One specification: privileges, raw settings, kyv.* labels, bind mounts
// and published ports. Bind sources become the canonical paths checked.
void check_spec(const RemotePolicy& policy, kyv_core::spec::SandboxSpec& spec, const std::filesystem::path& base);

// A compose document: its project, host-file secrets and every service.
void check_file(const RemotePolicy& policy, kyv_core::spec::ComposeFile& file, const std::filesystem::path& base);

// One bind source under a bind root: its canonical path.
std::string check_bind(const std::vector<std::string>& bind_roots, std::string_view source,
                       const std::filesystem::path& base);

// A compose project's base directory, itself under a bind root: its
// canonical path, which is what the stack keeps.
std::filesystem::path check_base_dir(const RemotePolicy& policy, const std::filesystem::path& base);

}  // namespace kyv_daemon::daemon::policy

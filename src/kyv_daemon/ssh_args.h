// ssh_host_keys' argument record, apart from the SSH service so that the
// command line calls the tool with it.
#pragma once

#include "kyv_daemon/tool_name.h"

namespace kyv_daemon::daemon::ssh {

inline constexpr char kHostKeysName[] = "The instance.";
using HostKeysArgs = NameArgs<kHostKeysName>;
inline constexpr ToolName<HostKeysArgs> kSshHostKeys{"ssh_host_keys"};

}  // namespace kyv_daemon::daemon::ssh

// Host directories an org may bind into its instances beside its bind
// roots: the homes of its members' workspaces.
#pragma once

#include <string>

#include "kyv_core/org.h"

namespace kyv_core::client {
struct Client;
}

namespace kyv_core::org::homes {

// Adds the absolute path to the org's homes ("user.kyv.homes") and so to
// the disk paths its project allows; a path already there stays. NotFound
// "org {}" for a missing org.
void allow_home(const client::Client& client, const OrgId& org, const std::string& path);

}  // namespace kyv_core::org::homes

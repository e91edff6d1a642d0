// Which image a new workspace gets when none is named, and what a client
// about to create one is offered: the image choices, the default, and the
// org's quota and usage.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/org.h"
#include "kyv_core/sandbox/images.h"

namespace kyv_daemon::daemon::workspaces {
class Workspaces;
}

namespace kyv_daemon::daemon::workspaces::images {

inline constexpr const char* kRecipeImage = "kyv-workspace";
inline constexpr const char* kLocalBase = "dev-base";
inline constexpr const char* kRemote = "images:ubuntu/24.04";

// kyv-workspace, else dev-base, else images:ubuntu/24.04. Never fails.
std::string default_for(const kyv_core::client::Client& org_client);
// The local choices in the list's order, then the remote one.
nlohmann::json choices(const std::vector<kyv_core::sandbox::images::LocalImage>& local);
nlohmann::json create_options(const Workspaces& ws, const kyv_core::org::OrgId& org);

}  // namespace kyv_daemon::daemon::workspaces::images

// The deploy pipeline's pieces that the service's construction needs.
#pragma once

#include <filesystem>

#include "kyv_apps/apps.h"

namespace kyv_apps::apps {

// The default build hook: `build::run_with` with the build options read
// afresh per build (so KYV_BUILD_* apply at once) and staged under the
// service's data root.
BuildHook default_build_hook(const std::filesystem::path& root);

}  // namespace kyv_apps::apps

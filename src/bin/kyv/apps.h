// The helpers the daemon-backed commands share to build tool arguments.
#pragma once

#include <nlohmann/json.hpp>

#include "kyv/ctx.h"

namespace kyv::apps {

// The argument object with "org" set to the global --org when it is given
// (replacing any member of that name); unchanged without it, so the route
// of `kyv::call` and the daemon's default org decide.
nlohmann::json with_org(const Ctx& ctx, nlohmann::json args);

}  // namespace kyv::apps

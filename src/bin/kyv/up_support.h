// Two pieces of `kyv up`: what each converged service runs in the
// foreground, and the secret values the daemon hands back.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/compose.h"
#include "kyv_core/foreground.h"
#include "kyv_core/sandbox.h"

namespace kyv::project {

// An OCI image follows the console log; a `command` runs in the foreground
// when its restart policy is absent or "no", else its journal is followed;
// otherwise nothing runs. Errors reading the record or its image pass on.
kyv_core::foreground::Run foreground_run(const kyv_core::compose::Project& project, const std::string& service);

// The services, in the order given, each with its foreground run; the first
// error ends the conversion.
std::vector<kyv_core::foreground::Service> foreground_services(
    const kyv_core::compose::Project& project,
    std::vector<std::pair<std::string, std::unique_ptr<kyv_core::sandbox::Sandbox>>> converged);

// The "values" object of a secret_resolve answer, base64-decoded by name;
// a value that is not a string is empty. Invalid "secret {}: bad value from
// kyv serve" for a string that is not base64.
std::map<std::string, std::string> read_store_secrets(const nlohmann::json& answer);

}  // namespace kyv::project

// The app model's names: app, project and environment names and the stack
// an environment's apps run in.
#pragma once

#include <string>
#include <string_view>

namespace kyv_apps::app {

// "PROJECT-ENVIRONMENT"; Invalid when over 30 characters or not a stack
// name.
std::string stack_name(std::string_view project, std::string_view environment);

// kind is "project" or "environment": 1 to 24 of [a-z0-9-], a lowercase
// letter first; an environment name may not end like a preview's
// ("pr-N"). Invalid otherwise.
void validate_part(std::string_view kind, std::string_view name);

// 1 to 30 of [a-z0-9-], a lowercase letter first; Invalid otherwise.
void validate_app_name(std::string_view name);

}  // namespace kyv_apps::app

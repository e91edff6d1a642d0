// The image an app runs, its check before a specification is saved and
// its resolution to a digest before a deployment.
#pragma once

#include <optional>
#include <string>

#include "kyv_apps/app/records.h"

namespace kyv_apps::apps::image {

// The image source's reference as written, a database engine's image, or
// none for a git source (built at deployment).
std::optional<std::string> image_of(const app::AppSpec& spec);

}  // namespace kyv_apps::apps::image

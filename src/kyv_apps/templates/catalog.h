// The templates kyv carries itself: the catalog named "builtin", listed
// and looked up before every configured catalog.
#pragma once

#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "kyv_apps/templates.h"

namespace kyv_apps::templates::catalog {

// (id, YAML text) of the nine built-in templates, in listing order.
const std::vector<std::pair<std::string_view, std::string_view>>& builtin_texts();

// Each text read and validated in order; one that fails is left out with
// the line "kyv: built-in template {}: {}" on `err`.
std::vector<Template> load_builtin(const std::vector<std::pair<std::string_view, std::string_view>>& texts,
                                   std::FILE* err = stderr);

// The built-in templates, in listing order.
std::vector<Template> builtin();

}  // namespace kyv_apps::templates::catalog

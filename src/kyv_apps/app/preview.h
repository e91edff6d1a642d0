// Pull-request previews: the names kept for them.
#pragma once

#include <string_view>

namespace kyv_apps::app::preview {

// Whether the name is "pr-N" or ends in "-pr-N", N one or more ASCII digits
// (the digits after the last "pr-"): names kept for preview environments
// and stacks.
bool is_pr_suffix(std::string_view name);

}  // namespace kyv_apps::app::preview

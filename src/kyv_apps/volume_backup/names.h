// The names of the custom volumes that volume backups take.
#pragma once

#include <string_view>

namespace kyv_apps::volume_backup::names {

// 1 to 128 of letters, digits, "_", "-" and ".", not starting with "." or
// "-"; Invalid otherwise.
void validate_volume_name(std::string_view name);

}  // namespace kyv_apps::volume_backup::names

#include "kyv_apps/volume_backup/names.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_apps::volume_backup::names {

void validate_volume_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 128 && name.front() != '.' && name.front() != '-';
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.')) {
      ok = false;
    }
  }
  if (!ok) {
    throw kyv_core::error::Error::invalid(fmt::format(
        "volume {}: up to 128 characters of letters, digits, _, - and ., not starting with . or -",
        kyv_core::text::quote(name)));
  }
}

}  // namespace kyv_apps::volume_backup::names

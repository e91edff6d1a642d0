/*
 * Checks org names and maps an org to its state directory. The constructor is private, so text
 * becomes an OrgId only through parse, and code holding one need not check the name again.
 */
#include "kyv_core/org.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_core::org {

bool OrgId::valid(std::string_view name) {
  if (name.empty() || name.size() > 31 || name == "system") return false;
  if (name.front() < 'a' || name.front() > 'z' || name.back() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

OrgId OrgId::parse(std::string_view name) {
  // Tested ahead of valid, which refuses "system" too, so that the message tells of the
  // reservation.
  if (name == "system") {
    throw error::Error::invalid("org name \"system\" is reserved: incus project kyv-system holds kyv's own services");
  }
  if (!valid(name)) {
    throw error::Error::invalid(fmt::format(
        "org name {}: up to 31 characters of [a-z0-9-], starting with a letter", text::quote(name)));
  }
  return OrgId(std::string(name));
}

std::filesystem::path OrgId::state_dir(const std::filesystem::path& root) const {
  if (*this == default_org()) return root;
  return root / "orgs" / name_;
}

}  // namespace kyv_core::org

#include "kyv_core/org/state.h"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/cron.h"
#include "kyv_core/error.h"

namespace kyv_core::org::state {

namespace fs = std::filesystem;

fs::path deleted_dir(const fs::path& root) { return root / "deleted-orgs"; }

std::optional<fs::path> set_aside(const fs::path& root, const OrgId& org, std::int64_t now_seconds) {
  if (org == OrgId::default_org()) return std::nullopt;
  const fs::path dir = org.state_dir(root);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return std::nullopt;
  const fs::path into = deleted_dir(root);
  fs::create_directories(into, ec);
  if (ec) throw error::Error::io(error::IoError::from_errno(ec.value()));
  fs::permissions(into, fs::perms::owner_all, ec);
  const std::string base = fmt::format("{}-{}", org.str(), cron::compact_utc(now_seconds < 0 ? 0 : now_seconds));
  for (unsigned n = 1;; ++n) {
    const fs::path to = into / (n == 1 ? base : fmt::format("{}-{}", base, n));
    // rename(2) would replace an empty directory of that name: look first.
    if (fs::exists(fs::symlink_status(to, ec))) continue;
    if (std::rename(dir.c_str(), to.c_str()) == 0) return to;
    const int err = errno;
    if (err == EEXIST || err == ENOTEMPTY) continue;
    throw error::Error::io(error::IoError::from_errno(err));
  }
}

}  // namespace kyv_core::org::state

#include "kyv_daemon/workspaces.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/stack/names.h"

namespace kyv_daemon::daemon::workspaces {

std::string key(std::string_view project, std::string_view name) { return fmt::format("{}/{}", project, name); }

void Workspaces::mark_active(std::string_view project, std::string_view name) {
  const std::uint64_t now = kyv_core::stack::now_secs();
  std::lock_guard lock(mu_);
  activity_.insert_or_assign(key(project, name), now);
}

std::optional<std::string> Workspaces::user_of(const kyv_core::org::OrgId& org, std::string_view workspace) const {
  if (!users) return std::nullopt;
  return users(org, workspace);
}

std::optional<std::uint64_t> Workspaces::last_seen(std::string_view project, std::string_view name) const {
  const std::string k = key(project, name);
  std::lock_guard lock(mu_);
  if (auto it = activity_.find(k); it != activity_.end()) return it->second;
  return std::nullopt;
}

bool project_has_disk_limit(const kyv_core::client::Client& client, const kyv_core::org::OrgId& org) {
  try {
    kyv_core::client::Client host = client;
    host.project.reset();
    auto project = host.get(fmt::format("/1.0/projects/kyv-{}", org.str()));
    if (!project.is_object() || !project.contains("config") || !project["config"].is_object()) return false;
    return project["config"].contains("limits.disk");
  } catch (const kyv_core::error::Error&) {
    return false;  // an unreadable project sets no limit we could honour
  }
}

}  // namespace kyv_daemon::daemon::workspaces

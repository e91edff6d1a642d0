// The daemon's workspaces service, as far as the sandbox tools need it: the
// in-memory record of when each instance was last used, which idle reaping
// and the sandbox listing read. Nothing here is stored; it starts empty.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_core/client.h"
#include "kyv_core/org.h"

namespace kyv_daemon::daemon::workspaces {

// An instance's key: the incus project, "/", the instance name.
std::string key(std::string_view project, std::string_view name);

class Workspaces {
 public:
  // Now (seconds since the epoch) as the instance's last activity.
  void mark_active(std::string_view project, std::string_view name);
  // The last activity recorded since the daemon started, if any.
  std::optional<std::uint64_t> last_seen(std::string_view project, std::string_view name) const;
  // The user of the org's workspace of that name; none while the workspace
  // records are not kept here (`users` fills it).
  std::optional<std::string> user_of(const kyv_core::org::OrgId& org, std::string_view workspace) const;
  std::function<std::optional<std::string>(const kyv_core::org::OrgId&, std::string_view)> users;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> activity_;
};

// Whether the org's project "kyv-<org>" sets limits.disk; false when it
// cannot be read.
bool project_has_disk_limit(const kyv_core::client::Client& client, const kyv_core::org::OrgId& org);

}  // namespace kyv_daemon::daemon::workspaces

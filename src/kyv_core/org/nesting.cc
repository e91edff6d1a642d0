#include "kyv_core/org/nesting.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org/info.h"

namespace kyv_core::org::nesting {

void check_config(std::string_view name, const std::optional<OrgId>& org,
                  const std::map<std::string, std::string>& config, bool allow_nesting) {
  if (!org || allow_nesting) return;
  for (const auto& [key, value] : config) {
    if (key == "security.nesting" || key.starts_with("security.syscalls.intercept."))
      throw error::Error::invalid(fmt::format(
          "{}: {} is refused in org {}: only the org's workspace may nest, and only when a superadmin allows it "
          "(docs/concepts/security.md#the-docker-exception)",
          name, key, org->str()));
  }
}

}  // namespace kyv_core::org::nesting

namespace kyv_core::org::nesting {

void set(const kyv_core::client::Client& client, const OrgId& org, bool allow) {
  const std::optional<std::string> rule = allow ? std::optional<std::string>("allow") : std::nullopt;
  update_project(client, org,
                 {{"user.kyv.nesting", allow ? "true" : "false"},
                  {"restricted.containers.nesting", rule},
                  {"restricted.containers.interception", rule}});
}

}  // namespace kyv_core::org::nesting

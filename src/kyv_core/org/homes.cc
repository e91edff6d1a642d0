/*
 * Lets an org bind one more host directory into its instances. The stored homes and bind roots are
 * read from the project, the path is added, and the disk rules are rebuilt from both lists.
 */
#include "kyv_core/org/homes.h"

#include <algorithm>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org/info.h"
#include "kyv_core/text.h"

namespace kyv_core::org::homes {

void allow_home(const client::Client& client, const OrgId& org, const std::string& path) {
  if (path.empty() || path.front() != '/' || path.find(',') != std::string::npos) {
    throw error::Error::invalid(fmt::format("home {}: an absolute path without commas", text::quote(path)));
  }
  const nlohmann::json record = project_record(client, org);
  const nlohmann::json config = record.value("config", nlohmann::json::object());
  auto list = [&](const char* key) {
    auto it = config.find(key);
    return it != config.end() && it->is_string() ? split_list(it->get<std::string>()) : std::vector<std::string>();
  };
  std::vector<std::string> homes = list("user.kyv.homes");
  // A known path returns without a write.
  if (std::find(homes.begin(), homes.end(), path) != homes.end()) return;
  homes.push_back(path);
  // Both lists are passed whole, since disk_rules rewrites their keys and a list left out would be
  // erased.
  update_project(client, org, disk_rules(list("user.kyv.bind_roots"), homes));
}

}  // namespace kyv_core::org::homes

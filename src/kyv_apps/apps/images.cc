#include <system_error>

#include "kyv_apps/apps.h"

namespace kyv_apps::apps {

std::vector<kyv_core::registry::DeployedImages> deployed_images(const Apps& apps) {
  std::vector<OrgId> orgs{OrgId::default_org()};
  std::error_code ec;
  fs::directory_iterator it(apps.root() / "orgs", ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      if (!OrgId::valid(name) || name == "default") continue;
      orgs.push_back(OrgId::parse(name));
    }
  }
  std::vector<kyv_core::registry::DeployedImages> out;
  for (const auto& org : orgs) {
    std::vector<app::App> list;
    try {
      list = apps.list(org);
    } catch (const kyv_core::error::Error&) {
      continue;
    }
    for (const auto& a : list) {
      std::vector<Deployment> records;
      try {
        records = apps.deployments(org, a.spec.name);
      } catch (const kyv_core::error::Error&) {
        continue;
      }
      for (const auto& d : records) {
        if (d.status != Status::Done || !d.image || !d.digest) continue;
        out.push_back({org, {{*d.image, d.digest}}});
      }
    }
  }
  return out;
}

}  // namespace kyv_apps::apps

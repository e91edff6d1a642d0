#include "kyv_daemon/apps_port.h"

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_core/error.h"

namespace kyv_daemon::daemon {

namespace {

using kyv_core::error::Error;

class NoApps final : public AppsPort {
 public:
  std::optional<std::string> managed_by(const OrgId&, std::string_view stack) const override {
    if (stack == "kyv-tunnel") return "ingress";
    return std::nullopt;
  }
  std::optional<std::pair<std::string, std::string>> compose_owner(const OrgId&, std::string_view) const override {
    return std::nullopt;
  }
  StackOwner default_owner(const OrgId&, std::string_view stack) const override {
    return StackOwner{std::string(stack), "production", true};
  }
  ProjectInfo project_get(const OrgId& org, std::string_view project) const override {
    throw Error::not_found(fmt::format("project {} in org {}", project, org.str()));
  }
  void compose_check(const OrgId&, std::string_view, std::string_view, std::string_view,
                     const std::vector<std::string>&) const override {}
  void compose_attach(const OrgId&, std::string_view, std::string_view, std::string_view, bool) const override {}
  void compose_detach(const OrgId&, std::string_view) const override {}
  void project_delete(const OrgId&, std::string_view) const override {}
  AppInfo get(const OrgId& org, std::string_view app) const override {
    kyv_apps::app::validate_app_name(app);
    throw Error::not_found(fmt::format("app {} in org {}", app, org.str()));
  }
  std::vector<AppInfo> list(const OrgId&) const override { return {}; }
  AppInfo update(const OrgId& org, std::string_view app, const nlohmann::json&) const override {
    return get(org, app);
  }
};

}  // namespace

std::shared_ptr<const AppsPort> AppsPort::none() {
  static const std::shared_ptr<const AppsPort> stand_in = std::make_shared<NoApps>();
  return stand_in;
}

}  // namespace kyv_daemon::daemon

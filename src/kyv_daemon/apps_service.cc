#include "kyv_daemon/apps_service.h"

#include <charconv>

#include "kyv_apps/app.h"
#include "kyv_apps/app/preview.h"

namespace kyv_daemon::daemon {

namespace {

class ServicePort final : public AppsPort {
 public:
  explicit ServicePort(kyv_apps::apps::Apps apps) : apps_(std::move(apps)) {}

  std::optional<std::string> managed_by(const OrgId& org, std::string_view stack) const override {
    return apps_.managed_by(org, stack);
  }
  std::optional<std::pair<std::string, std::string>> compose_owner(const OrgId& org,
                                                                   std::string_view stack) const override {
    auto o = apps_.compose_owner(org, stack);
    if (!o) return std::nullopt;
    return std::pair{o->project, o->environment};
  }
  StackOwner default_owner(const OrgId& org, std::string_view stack) const override {
    auto [project, environment, created] = apps_.default_owner(org, stack);
    return StackOwner{project, environment, created};
  }
  ProjectInfo project_get(const OrgId& org, std::string_view project) const override {
    auto p = apps_.project_get(org, project);
    return ProjectInfo{p.name, p.environments};
  }
  void compose_check(const OrgId& org, std::string_view project, std::string_view environment, std::string_view stack,
                     const std::vector<std::string>& services) const override {
    apps_.compose_check(org, project, environment, stack, services);
  }
  void compose_attach(const OrgId& org, std::string_view project, std::string_view environment,
                      std::string_view stack, bool created) const override {
    apps_.compose_attach(org, project, environment, stack, created);
  }
  void compose_detach(const OrgId& org, std::string_view stack) const override { apps_.compose_detach(org, stack); }
  void project_delete(const OrgId& org, std::string_view project) const override {
    apps_.project_delete(org, project);
  }
  AppInfo get(const OrgId& org, std::string_view app) const override { return app_info(apps_.get(org, app)); }
  std::vector<AppInfo> list(const OrgId& org) const override {
    std::vector<AppInfo> out;
    for (const auto& a : apps_.list(org)) out.push_back(app_info(a));
    return out;
  }
  AppInfo update(const OrgId& org, std::string_view app, const nlohmann::json& patch) const override {
    return app_info(apps_.update(org, app, patch));
  }

 private:
  kyv_apps::apps::Apps apps_;
};

}  // namespace

AppInfo app_info(const kyv_apps::app::App& a) {
  AppInfo info;
  info.name = a.spec.name;
  info.project = a.spec.project;
  info.environment = a.spec.environment;
  info.replicas = a.spec.replicas;
  info.database = a.spec.source.database() != nullptr;
  if (a.spec.resources) info.resources = AppInfo::Resources{a.spec.resources->cpus, a.spec.resources->memory};
  for (const auto& f : a.spec.files) {
    AppInfo::File file{f.path, f.secret, std::nullopt};
    if (f.mode) {
      std::uint32_t mode = 0;
      auto [p, ec] = std::from_chars(f.mode->data(), f.mode->data() + f.mode->size(), mode, 8);
      if (ec == std::errc() && p == f.mode->data() + f.mode->size()) file.mode = mode;
    }
    info.files.push_back(std::move(file));
  }
  return info;
}

std::shared_ptr<const AppsPort> apps_port(kyv_apps::apps::Apps apps) {
  return std::make_shared<const ServicePort>(std::move(apps));
}

std::function<std::optional<std::string>(const kyv_core::org::OrgId&, const std::string&, const std::string&)>
notify_projects(kyv_apps::apps::Apps apps) {
  return [apps = std::move(apps)](const kyv_core::org::OrgId& org, const std::string& stack,
                                  const std::string& service) -> std::optional<std::string> {
    std::string project, own;
    try {
      const auto app = apps.get(org, service);
      project = app.spec.project;
      own = kyv_apps::app::stack_name(app.spec.project, app.spec.environment);
    } catch (const kyv_core::error::Error&) {
      // no such app, or no stack it could run as: no project
      return std::nullopt;
    }
    if (stack == own) return project;
    if (stack.starts_with(project + "-") && kyv_apps::app::preview::is_pr_suffix(stack)) return project;
    return std::nullopt;
  };
}

}  // namespace kyv_daemon::daemon

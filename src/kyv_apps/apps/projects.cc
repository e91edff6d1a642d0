// Project records, the questions projects ask of deployed stacks, and the
// operations on projects and their environments.
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kyv_apps/app.h"
#include "kyv_apps/apps.h"
#include "kyv_apps/apps/files.h"
#include "kyv_core/error.h"
#include "kyv_core/record.h"
#include "kyv_core/stack/names.h"

namespace kyv_apps::apps {

namespace {

using kyv_core::error::Error;

fs::path projects_dir(const fs::path& root, const OrgId& org) { return Apps::apps_dir(root, org) / "projects"; }

fs::path project_path(const fs::path& root, const OrgId& org, std::string_view name) {
  return projects_dir(root, org) / fmt::format("{}.json", name);
}

std::string joined(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

// The controller's definition; none on any error.
std::shared_ptr<const kyv_core::stack::StackDef> live_def(const kyv_core::stack::controller::Controller& c,
                                                          const OrgId& org, std::string_view stack) {
  try {
    return c.get_def(kyv_core::stack::qualified(org, stack));
  } catch (const Error&) {
    return nullptr;
  }
}

}  // namespace

app::Project Apps::project_get(const OrgId& org, std::string_view name) const {
  app::validate_part("project", name);
  inner_->project_reads.fetch_add(1);
  auto text = files::read(project_path(inner_->root, org, name));
  if (!text) throw Error::not_found(fmt::format("project {} in org {}", name, org.str()));
  return kyv_core::record::from_json<app::Project>(*text);
}

std::vector<app::Project> Apps::projects_raw(const OrgId& org) const {
  std::vector<app::Project> out;
  std::error_code ec;
  fs::directory_iterator it(projects_dir(inner_->root, org), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& file = it->path();
    // ".json" alone has no extension.
    if (file.extension() != ".json") continue;
    std::error_code sec;
    if (!it->is_regular_file(sec)) continue;
    inner_->project_reads.fetch_add(1);
    auto text = files::read(file);
    if (!text) continue;
    try {
      out.push_back(kyv_core::record::from_json<app::Project>(*text));
    } catch (const Error& e) {
      std::fprintf(stderr, "kyv serve: skipping %s: %s\n", file.c_str(), e.message().c_str());
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const app::Project& a, const app::Project& b) { return a.name < b.name; });
  return out;
}

void Apps::save_project(const OrgId& org, const app::Project& p) const {
  app::write_atomic(project_path(inner_->root, org, p.name), kyv_core::record::to_json_pretty(p));
  invalidate_owners(org);
}

void Apps::invalidate_owners(const OrgId& org) const {
  std::lock_guard lock(inner_->owners_mu);
  inner_->owners_cache.erase(org.str());
}

bool Apps::stack_live(const OrgId& org, std::string_view stack) const {
  return live_def(inner_->controller, org, stack) != nullptr;
}

bool Apps::app_rendered(const kyv_core::stack::StackDef& def) {
  return std::ranges::any_of(def.file.services, [](const auto& s) { return s.second.labels.contains("kyv.app"); });
}

bool Apps::compose_stack_exists(const OrgId& org, std::string_view stack) const {
  auto def = live_def(inner_->controller, org, stack);
  return def && !app_rendered(*def);
}

std::vector<app::Project> Apps::project_list(const OrgId& org) const {
  auto out = projects_raw(org);
  for (auto& p : out) std::erase_if(p.compose, [&](const app::ComposeRef& r) { return !stack_live(org, r.stack); });
  return out;
}

void Apps::check_env_stack_free(const OrgId& org, std::string_view project, std::string_view environment) const {
  std::string stack = app::stack_name(project, environment);
  if (compose_stack_exists(org, stack)) {
    throw Error::invalid(fmt::format(
        "{} + {}: the environment would run as stack {}, which is a compose stack; pick another name", project,
        environment, stack));
  }
}

app::Project Apps::project_create(const OrgId& org, std::string_view name, std::string_view description,
                                  std::vector<std::string> environments) const {
  app::validate_part("project", name);
  if (environments.empty()) environments.push_back(app::default_env());
  for (const auto& e : environments) {
    app::validate_part("environment", e);
    check_env_stack_free(org, name, e);
  }
  if (inner_->before_projects_lock) inner_->before_projects_lock();
  std::lock_guard lock(inner_->projects_lock);
  std::error_code ec;
  if (fs::symlink_status(project_path(inner_->root, org, name), ec).type() != fs::file_type::not_found && !ec) {
    throw Error::already_exists(fmt::format("project {}", name));
  }
  environments.erase(std::unique(environments.begin(), environments.end()), environments.end());
  // A compose stack deployed since the first check must not become an
  // environment's stack.
  for (const auto& e : environments) check_env_stack_free(org, name, e);
  app::Project p;
  p.name = std::string(name);
  p.description = std::string(description);
  p.environments = std::move(environments);
  p.created_at = static_cast<std::int64_t>(kyv_core::stack::now_secs());
  save_project(org, p);
  return p;
}

void Apps::project_delete(const OrgId& org, std::string_view name) const {
  std::lock_guard lock(inner_->projects_lock);
  project_get(org, name);
  std::vector<std::string> apps;
  for (const auto& a : list(org)) {
    if (a.spec.project == name) apps.push_back(a.spec.name);
  }
  if (!apps.empty()) {
    throw Error::invalid(fmt::format("project {} still has apps: {}; delete them first", name, joined(apps)));
  }
  auto live = live_compose(org, name, std::nullopt);
  if (!live.empty()) {
    throw Error::invalid(fmt::format("project {} still has compose stacks: {}; remove them first (kyv stack rm)",
                                     name, joined(live)));
  }
  std::error_code ec;
  fs::remove(project_path(inner_->root, org, name), ec);
  if (ec) throw Error::io(kyv_core::error::IoError::from_errno(ec.value()));
  invalidate_owners(org);
}

app::Project Apps::environment_create(const OrgId& org, std::string_view project, std::string_view environment) const {
  app::validate_part("environment", environment);
  check_env_stack_free(org, project, environment);
  if (inner_->before_projects_lock) inner_->before_projects_lock();
  std::lock_guard lock(inner_->projects_lock);
  app::Project p = project_get(org, project);
  if (std::ranges::find(p.environments, environment) != p.environments.end()) {
    throw Error::already_exists(fmt::format("environment {} in project {}", environment, project));
  }
  check_env_stack_free(org, project, environment);
  p.environments.emplace_back(environment);
  save_project(org, p);
  return p;
}

app::Project Apps::environment_delete(const OrgId& org, std::string_view project, std::string_view environment) const {
  std::lock_guard lock(inner_->projects_lock);
  app::Project p = project_get(org, project);
  if (std::ranges::find(p.environments, environment) == p.environments.end()) {
    throw Error::not_found(fmt::format("environment {} in project {}", environment, project));
  }
  std::vector<std::string> apps;
  for (const auto& a : list(org)) {
    if (a.spec.project == project && a.spec.environment == environment) apps.push_back(a.spec.name);
  }
  if (!apps.empty()) {
    throw Error::invalid(fmt::format("environment {} still has apps: {}; delete them first", environment, joined(apps)));
  }
  auto live = live_compose(org, project, environment);
  if (!live.empty()) {
    throw Error::invalid(fmt::format(
        "environment {} still has compose stacks: {}; remove them first (kyv stack rm)", environment, joined(live)));
  }
  std::erase(p.environments, std::string(environment));
  std::erase_if(p.compose, [&](const app::ComposeRef& r) { return r.environment == environment; });
  save_project(org, p);
  return p;
}

}  // namespace kyv_apps::apps

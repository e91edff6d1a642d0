// App operations around the deploy pipeline: create, change, delete, the
// secret check and the convergence wait.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kyv_apps/app.h"
#include "kyv_apps/app/git.h"
#include "kyv_apps/app/manifest.h"
#include "kyv_apps/app/render.h"
#include "kyv_apps/apps.h"
#include "kyv_core/compose.h"
#include "kyv_core/error.h"
#include "kyv_core/secrets.h"
#include "kyv_core/stack/names.h"

namespace kyv_apps::apps {

namespace {

using kyv_core::error::Error;

std::int64_t now_secs() { return static_cast<std::int64_t>(kyv_core::stack::now_secs()); }

// The caller's check on the app's own settings: its service rendered with
// a placeholder image, without the label rendering adds.
void run_check(const Apps::CallerCheck& check, const app::AppSpec& spec) {
  if (!check) return;
  auto rendered = app::render(spec, "kyv.invalid/placeholder:latest");
  rendered.service.labels.erase("kyv.app");
  check(rendered.service);
}

// Marks the app closed to new deployments while it is deleted.
struct Closing {
  Inner* inner;
  std::pair<std::string, std::string> key;
  ~Closing() {
    std::lock_guard lock(inner->queues_mu);
    inner->closing.erase(key);
  }
};

}  // namespace

void Apps::check_secrets(const OrgId& org, const app::AppSpec& spec) const {
  std::vector<std::string> names = spec.env.secret_names();
  if (spec.previews) {
    for (auto& n : spec.previews->secret_names()) names.push_back(std::move(n));
  }
  for (const auto& f : spec.files) names.push_back(f.secret);
  if (const auto* g = spec.source.git(); g && g->auth) names.push_back(g->auth->secret);
  if (names.empty()) return;
  if (!inner_->secrets) throw Error::invalid("no secrets store to check the app's secrets");
  for (const auto& n : names) {
    try {
      inner_->secrets->holder(org.str(), n);
    } catch (const Error& e) {
      if (!e.is_not_found()) throw;
      throw Error::invalid(fmt::format("secret {} does not exist in org {}; create it with `kyv secret create {} --org {}`",
                                       n, org.str(), n, org.str()));
    }
  }
}

std::pair<app::App, std::string> Apps::create(const OrgId& org, app::AppSpec spec, const CallerCheck& check) const {
  if (auto* db = spec.source.database()) db->normalize(spec.name);
  spec.validate();
  std::lock_guard lock(inner_->projects_lock);
  app::Project p = project_get(org, spec.project);
  if (std::ranges::find(p.environments, spec.environment) == p.environments.end()) {
    throw Error::not_found(fmt::format("environment {} in project {} (it has {})", spec.environment, spec.project,
                                       fmt::join(p.environments, ", ")));
  }
  std::error_code ec;
  if (fs::symlink_status(app_dir(inner_->root, org, spec.name) / "app.json", ec).type() != fs::file_type::not_found &&
      !ec) {
    throw Error::already_exists(fmt::format("app {}", spec.name));
  }
  auto map = owners(org);
  auto defs = org_defs(org);
  const std::string mine = kyv_core::compose::sanitize_name(spec.name);
  for (const auto& m : members(*map, spec.project, spec.environment, defs)) {
    for (const auto& s : m.services) {
      if (kyv_core::compose::sanitize_name(s) != mine) continue;
      throw Error::invalid(fmt::format("app {}: stack {} in {}/{} has a service {}, and both would be {}.{}-{}; rename one",
                                       spec.name, m.stack, spec.project, spec.environment, s, spec.name, spec.project,
                                       spec.environment));
    }
  }
  check_secrets(org, spec);
  run_check(check, spec);
  app::App rec;
  rec.spec = std::move(spec);
  rec.created_at = rec.updated_at = now_secs();
  if (const auto* db = rec.spec.source.database()) database_credentials(org, rec.spec, *db);
  std::string secret = app::git::random_hex(32);
  if (!inner_->secrets) throw Error::invalid("no secrets store for the app's webhook secret");
  inner_->secrets->set(org.str(), fmt::format("app.{}.webhook", rec.spec.name), secret);
  save(inner_->root, org, rec);
  return {std::move(rec), std::move(secret)};
}

app::App Apps::update(const OrgId& org, std::string_view name, const nlohmann::json& patch,
                      const CallerCheck& check) const {
  std::lock_guard lock(inner_->projects_lock);
  app::App rec = get(org, name);
  nlohmann::json value = rec.spec.to_value();
  app::merge_patch(value, patch);
  app::AppSpec next;
  try {
    next = app::AppSpec::from_value(value);
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("app {}: {}", name, e.message()));
  }
  app::manifest::check_update(rec.spec, next);
  next.validate();
  check_secrets(org, next);
  run_check(check, next);
  rec.spec = std::move(next);
  rec.updated_at = now_secs();
  save(inner_->root, org, rec);
  return rec;
}

app::App Apps::replace(const OrgId& org, const app::AppSpec& expected, app::AppSpec next,
                       const CallerCheck& check) const {
  std::lock_guard lock(inner_->projects_lock);
  app::App rec = get(org, next.name);
  if (rec.spec != expected) {
    throw Error::invalid(fmt::format("app {} changed while applying; apply again", next.name));
  }
  app::manifest::check_update(rec.spec, next);
  next.validate();
  check_secrets(org, next);
  run_check(check, next);
  rec.spec = std::move(next);
  rec.updated_at = now_secs();
  save(inner_->root, org, rec);
  return rec;
}

app::App Apps::env_set(const OrgId& org, std::string_view name, std::string_view text, const CallerCheck& check) const {
  auto file = app::env::EnvFile::parse(text);
  return update(org, name, nlohmann::json{{"env", file.render()}}, check);
}

void Apps::delete_app(const OrgId& org, std::string_view name) const {
  app::App rec = get(org, name);
  const std::pair<std::string, std::string> key{org.str(), std::string(name)};
  {
    std::unique_lock lock(inner_->queues_mu);
    const std::string deploying = fmt::format("app {} is deploying; delete it once that finishes", name);
    bool leaving = false;
    if (auto it = inner_->queues.find(key); it != inner_->queues.end()) {
      // A worker whose last deployment is final is only on its way out: a
      // caller that saw it done may delete the app once it has left.
      const Queue& q = it->second;
      if (!q.pending && q.taken) {
        try {
          leaving = is_final(deployment(org, name, *q.taken).status);
        } catch (const Error&) {
        }
      }
      if (!leaving) throw Error::invalid(deploying);
    }
    if (!inner_->closing.insert(key).second) throw Error::invalid(fmt::format("app {} is being deleted", name));
    // Nothing queues while the app is closing, so the worker leaves next.
    if (leaving && !inner_->queue_left.wait_for(lock, std::chrono::seconds(30),
                                                [&] { return !inner_->queues.contains(key); })) {
      inner_->closing.erase(key);
      throw Error::invalid(deploying);
    }
  }
  Closing closing{inner_.get(), key};
  for (const auto& p : preview_list(org, name)) preview_remove(org, name, p.number, "app deleted", true);
  const std::string stack = app::stack_name(rec.spec.project, rec.spec.environment);
  const std::string qualified = kyv_core::stack::qualified(org, stack);
  {
    std::lock_guard lock(inner_->stack_lock);
    std::optional<kyv_core::stack::StackDef> def;
    try {
      def = inner_->controller.definition(qualified);
    } catch (const Error&) {
      def.reset();
    }
    if (def && def->file.services.contains(std::string(name))) {
      auto doc = app::splice(def->file, stack, name, nullptr);
      if (!doc.services.empty()) {
        inner_->controller.deploy(stack_def(org, stack, doc, "app delete"));
      } else {
        inner_->controller.remove(qualified, false, std::chrono::seconds(300));
      }
    }
  }
  std::lock_guard lock(inner_->projects_lock);
  if (inner_->secrets) {
    for (const char* kind : {"webhook", "deploy-key"}) {
      try {
        inner_->secrets->remove(org.str(), fmt::format("app.{}.{}", name, kind));
      } catch (const Error& e) {
        if (!e.is_not_found()) throw;
      }
    }
  }
  std::error_code ec;
  fs::remove_all(source_dir(org, name), ec);
  ec.clear();
  fs::remove_all(app_dir(inner_->root, org, name), ec);
  if (ec) throw Error::io(kyv_core::error::IoError::from_errno(ec.value()));
}

std::pair<bool, std::string> Apps::wait_converged(const OrgId& org, std::string_view name) const {
  app::App rec = get(org, name);
  std::string stack = app::stack_name(rec.spec.project, rec.spec.environment);
  return wait_service(kyv_core::stack::qualified(org, stack), std::string(name));
}

}  // namespace kyv_apps::apps

#include "kyv_apps/apps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_apps/apps/files.h"
#include "kyv_apps/apps/pipeline.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/image_check.h"
#include "kyv_core/secrets.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/stack/secrets.h"

namespace kyv_apps::apps {

namespace {

using kyv_core::error::Error;

}  // namespace

bool Inner::is_stopping() {
  std::lock_guard lock(stop_mu);
  return stopping;
}

bool Inner::sleep_for(std::chrono::nanoseconds d) {
  std::unique_lock lock(stop_mu);
  return !stop_cv.wait_for(lock, d, [&] { return stopping; });
}

Apps Apps::bare(const fs::path& root, kyv_core::client::Client client,
                kyv_core::stack::controller::Controller controller,
                std::shared_ptr<kyv_core::secrets::Secrets> secrets) {
  auto inner = std::make_shared<Inner>(root, std::move(client), std::move(controller), std::move(secrets));
  inner->probe = [](std::string_view image, std::chrono::nanoseconds limit) {
    return kyv_core::image_check::probe(image, limit);
  };
  // The hook lives in Inner, so the raw pointer never outlives it.
  inner->fetch = [raw = inner.get()](const app::git::GitSource& src, const app::git::Credentials& creds,
                                     const fs::path& dir, const app::git::Progress& progress) {
    app::git::FetchOptions options;
    {
      std::lock_guard lock(raw->forge_mu);
      options.allow_private = raw->forge.allow_private;
      options.ca_file = raw->forge.ca_file;
      options.dialer = raw->forge.dialer;
    }
    return app::git::fetch(src, creds, dir, progress, options);
  };
  inner->preview_fetch = [raw = inner.get()](const app::git::GitSource& src, const app::git::Credentials& creds,
                                             const fs::path& dir, const app::git::Progress& progress,
                                             const fs::path& known_hosts, bool submodule_credentials) {
    app::git::FetchOptions options;
    {
      std::lock_guard lock(raw->forge_mu);
      options.allow_private = raw->forge.allow_private;
      options.ca_file = raw->forge.ca_file;
      options.dialer = raw->forge.dialer;
    }
    options.known_hosts = known_hosts;
    options.submodule_credentials = submodule_credentials;
    return app::git::fetch(src, creds, dir, progress, options);
  };
  inner->registry = [raw = inner.get()]() -> std::shared_ptr<kyv_core::registry::Registry> {
    try {
      return kyv_core::registry::Registry::shared(raw->client);
    } catch (const Error& e) {
      if (e.kind() == kyv_core::error::Kind::Invalid) return nullptr;  // no registry on this host
      throw;
    }
  };
  inner->build = default_build_hook(root);
  return Apps(std::move(inner));
}

Apps Apps::open(const fs::path& root, kyv_core::client::Client client,
                kyv_core::stack::controller::Controller controller,
                std::shared_ptr<kyv_core::secrets::Secrets> secrets) {
  Apps apps = bare(root, std::move(client), std::move(controller), std::move(secrets));
  apps.repair();
  return apps;
}

// ---- paths ----

fs::path Apps::apps_dir(const fs::path& root, const OrgId& org) { return app::org_root(root, org) / "apps"; }

fs::path Apps::app_dir(const fs::path& root, const OrgId& org, std::string_view a) {
  return apps_dir(root, org) / std::string(a);
}

fs::path Apps::source_dir(const OrgId& org, std::string_view a) const {
  return app::org_root(inner_->root, org) / "sources" / std::string(a);
}

fs::path Apps::deployments_dir(const OrgId& org, std::string_view a) const {
  return app_dir(inner_->root, org, a) / "deployments";
}

fs::path Apps::dep_path(const OrgId& org, std::string_view a, std::uint64_t id) const {
  return deployments_dir(org, a) / fmt::format("{}.json", id);
}

fs::path Apps::log_path(const OrgId& org, std::string_view a, std::uint64_t id) const {
  return deployments_dir(org, a) / fmt::format("{}.log", id);
}

// ---- app records ----

app::App Apps::get(const OrgId& org, std::string_view name) const {
  app::validate_app_name(name);
  auto text = files::read(app_dir(inner_->root, org, name) / "app.json");
  if (!text) throw Error::not_found(fmt::format("app {} in org {}", name, org.str()));
  return kyv_core::record::from_json<app::App>(*text);
}

std::vector<app::App> Apps::list(const OrgId& org) const {
  std::vector<app::App> out;
  std::error_code ec;
  fs::directory_iterator it(apps_dir(inner_->root, org), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path file = it->path() / "app.json";
    std::error_code sec;
    if (!fs::is_regular_file(file, sec)) continue;
    auto text = files::read(file);
    if (!text) continue;
    try {
      out.push_back(kyv_core::record::from_json<app::App>(*text));
    } catch (const Error& e) {
      std::fprintf(stderr, "kyv serve: skipping %s: %s\n", file.c_str(), e.message().c_str());
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const app::App& a, const app::App& b) { return a.spec.name < b.spec.name; });
  return out;
}

void Apps::save(const fs::path& root, const OrgId& org, const app::App& a) {
  app::write_atomic(app_dir(root, org, a.spec.name) / "app.json", kyv_core::record::to_json_pretty(a));
}

kyv_core::stack::StackDef Apps::stack_def(const OrgId& org, std::string_view stack,
                                          const kyv_core::spec::ComposeFile& file,
                                          std::string_view deployed_by) const {
  fs::path dir = apps_dir(inner_->root, org);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error::io(kyv_core::error::IoError::from_errno(ec.value()));
  kyv_core::stack::StackDef def;
  if (inner_->secrets) {
    def.secrets = kyv_core::stack::secrets::bind_reporting(*inner_->secrets, org, stack, file, {}, false, true).bindings;
  } else if (!kyv_core::stack::secrets::used_keys(file).empty()) {
    throw Error::invalid("no secrets store to bind the stack's secrets");
  }
  def.name = std::string(stack);
  def.org = org;
  def.file = file;
  def.base_dir = dir;
  def.deployed_at = kyv_core::stack::now_secs();
  def.deployed_by = std::string(deployed_by);
  return def;
}

std::string Apps::qualified_stack(const OrgId& org, std::string_view a) const {
  std::string stack;
  try {
    auto rec = get(org, a);
    stack = app::stack_name(rec.spec.project, rec.spec.environment);
  } catch (const Error&) {
    stack.clear();
  }
  return kyv_core::stack::qualified(org, stack);
}

// ---- events ----

void Apps::event(const OrgId& org, std::string_view a, std::string_view level, std::string_view message) const {
  inner_->controller.emit_kind(std::nullopt, std::string(level), qualified_stack(org, a), std::string(a), std::nullopt,
                               fmt::format("app {}: {}", a, message));
}

std::uint64_t Apps::event_mark() const {
  return inner_->controller.events(std::numeric_limits<std::uint64_t>::max(), 0).first;
}

// ---- repair ----

void Apps::repair_record(Deployment d, const fs::path& path) const {
  if (d.status != Status::Queued && d.status != Status::Building && d.status != Status::Deploying) return;
  d.status = Status::Failed;
  d.error = std::string(kInterrupted);
  d.finished_at = now_ms();
  try {
    app::write_atomic(path, d.to_text());
  } catch (const Error&) {
  }
}

void Apps::repair() const {
  std::vector<OrgId> orgs{OrgId::default_org()};
  std::error_code ec;
  fs::directory_iterator it(inner_->root / "orgs", ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      if (!OrgId::valid(name) || name == "default") continue;
      orgs.push_back(OrgId::parse(name));
    }
  }
  for (const auto& org : orgs) {
    std::vector<app::App> apps;
    try {
      apps = list(org);
    } catch (const Error&) {
      continue;
    }
    for (const auto& a : apps) {
      const std::string& name = a.spec.name;
      try {
        for (auto& d : deployments(org, name)) {
          // One the controller went on rolling out is settled by what it
          // reaches: the app's worker waits for its service first.
          if (d.status == Status::Deploying && holds(org, d)) {
            bool taken = false;
            {
              std::lock_guard lock(inner_->queues_mu);
              Queue& q = inner_->queues[{org.str(), name}];
              if (!q.running) {
                q.pending = d.id;
                q.running = true;
                inner_->resuming.insert({org.str(), name, d.id});
                taken = true;
              }
            }
            if (taken) {
              start_worker(org, name);
              continue;
            }
          }
          repair_record(d, dep_path(org, name, d.id));
        }
      } catch (const Error&) {
      }
      try {
        for (const auto& p : preview_list(org, name)) {
          try {
            for (auto& d : preview_deployments(org, name, p.number)) {
              repair_record(d, pdep_path(org, name, p.number, d.id));
            }
          } catch (const Error&) {
          }
        }
      } catch (const Error&) {
      }
    }
  }
}

// ---- hooks ----

void Apps::set_secret_hook(SecretHook hook) const {
  std::lock_guard lock(inner_->secret_hook_mu);
  if (!inner_->secret_hook) inner_->secret_hook = std::move(hook);
}

}  // namespace kyv_apps::apps

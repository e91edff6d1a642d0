#include "kyv_apps/apps/manifest.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "kyv_core/error.h"

namespace kyv_apps::apps::manifest {

using kyv_core::error::Error;

namespace {

std::set<std::string> hosts(const std::vector<nlohmann::json>& domains) {
  std::set<std::string> out;
  for (const auto& d : domains) {
    if (!d.is_object()) continue;
    auto it = d.find("host");
    if (it != d.end() && it->is_string()) out.insert(it->get<std::string>());
  }
  return out;
}

std::string volume_name(const std::string& v) {
  try {
    return app::parse_volume(v).name;
  } catch (const Error&) {
    return v;
  }
}

// The place of a member's key in the text, for problems about it.
Problem at_key(std::string_view text, std::string_view key, std::string message) {
  Problem p = app::manifest::locate_any(text, fmt::format("unknown field `{}`", key));
  p.message = std::move(message);
  return p;
}

}  // namespace

std::vector<std::string> removals(const app::AppSpec& stored, const app::AppSpec& next) {
  std::vector<std::string> out;
  const auto new_hosts = hosts(next.domains);
  for (const auto& h : hosts(stored.domains)) {
    if (!new_hosts.contains(h)) out.push_back(fmt::format("domain {}", h));
  }
  std::set<std::string> new_vars;
  for (const auto& v : next.env.vars()) new_vars.insert(std::string(v.name));
  std::set<std::string> seen;
  for (const auto& v : stored.env.vars()) {
    std::string n(v.name);
    if (!new_vars.contains(n) && seen.insert(n).second) out.push_back(fmt::format("env {}", n));
  }
  std::set<std::string> new_volumes;
  for (const auto& v : next.volumes) new_volumes.insert(volume_name(v));
  for (const auto& v : stored.volumes) {
    if (!new_volumes.contains(volume_name(v))) out.push_back(fmt::format("volume {}", volume_name(v)));
  }
  for (const auto& p : stored.ports) {
    if (std::ranges::find(next.ports, p) == next.ports.end()) out.push_back(fmt::format("port {}", p));
  }
  for (const auto& f : stored.files) {
    bool kept = std::ranges::any_of(next.files, [&](const app::AppFile& g) { return g.path == f.path; });
    if (!kept) out.push_back(fmt::format("file {}", f.path));
  }
  const std::pair<const char*, bool> settings[] = {
      {"port", stored.port && !next.port},
      {"healthcheck", stored.healthcheck && !next.healthcheck},
      {"resources", stored.resources && !next.resources},
      {"command", stored.command && !next.command},
      {"previews", stored.previews && !next.previews},
      {"user", stored.user && !next.user},
      {"working_dir", stored.working_dir && !next.working_dir},
  };
  for (const auto& [name, reset] : settings) {
    if (reset) out.push_back(fmt::format("{} reset to its default", name));
  }
  return out;
}

std::expected<Plan, Problem> plan(const Apps& apps, const OrgId& org, std::string_view text) {
  auto parsed = app::manifest::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  Plan p;
  p.spec = std::move(*parsed);
  p.name = p.spec.name;
  try {
    p.stored = apps.get(org, p.spec.name).spec;
  } catch (const Error& e) {
    if (!e.is_not_found()) throw;
  }
  if (!p.stored) {
    p.action = "create";
    p.diff = app::manifest::unified_diff("", app::manifest::export_yaml(p.spec));
  } else {
    try {
      app::manifest::check_update(*p.stored, p.spec);
    } catch (const Error& e) {
      // Placed at the fixed member the document changes.
      const char* key = p.stored->project != p.spec.project           ? "project"
                        : p.stored->environment != p.spec.environment ? "environment"
                                                                      : "source";
      return std::unexpected(at_key(text, key, e.message()));
    }
    p.changes = app::manifest::changed_fields(p.stored->to_value(), p.spec.to_value());
    p.action = p.changes.empty() ? "unchanged" : "update";
    p.diff = app::manifest::unified_diff(app::manifest::export_yaml(*p.stored), app::manifest::export_yaml(p.spec));
    p.removals = removals(*p.stored, p.spec);
  }
  try {
    p.warning = apps.check_image(p.stored, p.spec);
  } catch (const Error& e) {
    if (!e.get<kyv_core::error::Invalid>()) throw;
    return std::unexpected(at_key(text, "source", e.message()));
  }
  return p;
}

Applied apply(const Apps& apps, const OrgId& org, const Plan& plan, const Apps::CallerCheck& check) {
  if (!plan.stored) {
    auto [rec, secret] = apps.create(org, plan.spec, check);
    return Applied{std::move(rec), std::move(secret)};
  }
  if (plan.action == "unchanged") {
    app::App rec = apps.get(org, plan.name);
    if (rec.spec != *plan.stored) {
      throw Error::invalid(fmt::format("app {} changed while applying; apply again", plan.name));
    }
    return Applied{std::move(rec), std::nullopt};
  }
  return Applied{apps.replace(org, *plan.stored, plan.spec, check), std::nullopt};
}

}  // namespace kyv_apps::apps::manifest

#include "kyv_apps/app/render.h"

#include <set>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/registry/oci.h"
#include "kyv_core/stack/secrets.h"

namespace kyv_apps::app {

namespace {

using kyv_core::error::Error;
using nlohmann::json;
namespace record = kyv_core::record;
namespace spec = kyv_core::spec;

std::string stack_secret(std::string_view app, std::string_view secret) { return fmt::format("{}.{}", app, secret); }

spec::secret::SecretDef external(std::string_view name, const std::optional<spec::secret::OnChange>& on_change) {
  spec::secret::SecretDef d;
  d.external = true;
  d.name = std::string(name);
  d.on_change = on_change;
  return d;
}

}  // namespace

Rendered render(const AppSpec& given, std::string_view image, std::vector<std::string>* notes) {
  (void)notes;  // the app renderer changes nothing it would note
  const auto* db = given.source.database();
  const AppSpec app = db ? database::effective(given, *db) : given;
  Rendered out;

  json environment = json::object();
  for (const auto& v : app.env.vars()) {
    if (v.secret) {
      std::string key = stack_secret(app.name, v.value);
      environment[std::string(v.name)] = json{{"secret", key}};
      out.secrets[key] = external(v.value, app.secret_on_change);
    } else {
      environment[std::string(v.name)] = std::string(v.value);
    }
  }

  if (db) {
    const database::Engine e = db->engine;
    if (auto it = out.secrets.find(stack_secret(app.name, database::password_secret(app.name))); it != out.secrets.end()) {
      it->second.rotate = e.rotate_command(false);
    }
    if (e.has_root_password()) {
      if (auto it = out.secrets.find(stack_secret(app.name, database::root_password_secret(app.name)));
          it != out.secrets.end()) {
        it->second.rotate = e.rotate_command(true);
      }
    }
  }

  json mounts = json::array();
  for (const auto& v : app.volumes) {
    VolumeParts p = parse_volume(v);
    std::string named = fmt::format("{}_{}", app.name, p.name);
    mounts.push_back(p.options ? fmt::format("{}:{}:{}", named, p.target, *p.options) : fmt::format("{}:{}", named, p.target));
    out.volumes[named] = spec::NamedVolumeSpec{};
  }

  json service = json::object();
  service["image"] = std::string(image);
  service["labels"] = json{{"kyv.app", app.name}};
  service["deploy"] = json{{"replicas", app.replicas},
                           {"update_config", {{"order", app.volumes.empty() ? "start-first" : "stop-first"}}}};
  if (!environment.empty()) service["environment"] = std::move(environment);
  if (!mounts.empty()) service["volumes"] = std::move(mounts);
  if (!app.ports.empty()) service["ports"] = app.ports;
  if (app.command) service["command"] = *app.command;
  if (app.healthcheck) service["healthcheck"] = *app.healthcheck;
  if (!app.files.empty()) {
    json secrets = json::array();
    for (const auto& f : app.files) {
      std::string key = stack_secret(app.name, f.secret);
      json s = {{"source", key}, {"target", f.path}};
      if (f.mode) s["mode"] = *f.mode;
      secrets.push_back(std::move(s));
      out.secrets[key] = external(f.secret, app.secret_on_change);
    }
    service["secrets"] = std::move(secrets);
  }
  if (app.user) service["user"] = *app.user;
  if (app.working_dir) service["working_dir"] = *app.working_dir;
  if (app.resources && app.resources->cpus) service["cpus"] = *app.resources->cpus;
  if (app.resources && app.resources->memory) service["mem_limit"] = *app.resources->memory;
  if (!app.domains.empty()) {
    json domains = json::array();
    for (const auto& d : app.domains) {
      json copy = d;
      if (app.port && copy.is_object() && !copy.contains("port")) copy["port"] = *app.port;
      domains.push_back(std::move(copy));
    }
    service["domains"] = std::move(domains);
  }

  try {
    out.service = record::from_json_value<spec::SandboxSpec>(service);
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("app {}: {}", app.name, e.message()));
  }
  return out;
}

spec::ComposeFile splice(const std::optional<spec::ComposeFile>& current, std::string_view stack,
                         std::string_view service, const Rendered* app) {
  spec::ComposeFile doc = current ? current->clone() : spec::ComposeFile{};
  doc.name = std::string(stack);
  doc.services.erase(std::string(service));
  if (app) {
    doc.services[std::string(service)] = app->service.clone();
    for (const auto& [k, v] : app->secrets) doc.secrets[k] = v;
    for (const auto& [k, v] : app->volumes) doc.volumes[k] = v;
  }
  const std::set<std::string> used_secrets = kyv_core::stack::secrets::used_keys(doc);
  std::erase_if(doc.secrets, [&](const auto& e) { return !used_secrets.contains(e.first); });
  std::set<std::string> used_volumes;
  for (const auto& [name, svc] : doc.services) {
    for (const auto& m : svc.volumes) {
      if (m.type == spec::mount::MountType::Volume) used_volumes.insert(m.source);
    }
  }
  std::erase_if(doc.volumes, [&](const auto& e) { return !used_volumes.contains(e.first); });
  return doc;
}

std::optional<std::string> pin(std::string_view image, std::string_view digest) {
  auto colon = image.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view scheme = image.substr(0, colon);
  if (scheme != "docker" && scheme != "ghcr" && scheme != "quay" && scheme != "oci") return std::nullopt;
  if (!kyv_core::registry::oci::valid_digest(digest)) return std::nullopt;
  std::string_view rest = image.substr(colon + 1);
  rest = rest.substr(0, rest.find('@'));
  std::string_view prefix, name = rest;
  if (auto slash = rest.rfind('/'); slash != std::string_view::npos) {
    prefix = rest.substr(0, slash);
    name = rest.substr(slash + 1);
  }
  name = name.substr(0, name.find(':'));
  if (name.empty()) return std::nullopt;
  if (!prefix.empty()) return fmt::format("{}:{}/{}@{}", scheme, prefix, name, digest);
  return fmt::format("{}:{}@{}", scheme, name, digest);
}

}  // namespace kyv_apps::app

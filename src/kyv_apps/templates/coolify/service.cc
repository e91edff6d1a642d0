/*
 * Turns one compose service into an AppTemplate: the image is read first, then the environment,
 * volumes, ports, command, health check, dependencies, user, limits and domains, and host names
 * are rewritten last. Value text passes through the magic context before it is stored. Most
 * problems go to the Tx as refusals or notes and reading goes on, so one pass can report several;
 * a service yields nothing when it has no usable image or fails the keeps-running check. The
 * volume step also records in the caller's map which service uses which source, and that map
 * outlives a single call.
 */
#include "kyv_apps/templates/coolify/service.h"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "kyv_apps/templates/dokploy/service.h"
#include "kyv_core/text.h"

namespace kyv_apps::templates::coolify::service {

using shared::Node;
using shared::Tx;
using shared::yscalar;
namespace ds = dokploy::service;

namespace {

// Takes digits after at most one '+', and the value must fit 16 bits: "+8080" gives 8080, while
// "70000" overflows and "3000-3005" has a dash, so both give none.
std::optional<std::uint16_t> port_text(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint16_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool env_key_ok(std::string_view k) {
  if (k.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(k[0])) return false;
  for (char c : k)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// A '$' anywhere turns the target down, even an escaped one: callers pass text that has already
// been through expr, so a '$' left in it is template syntax and not a finished path.
bool absolute_target(std::string_view t) {
  return !t.empty() && t.find('$') == std::string_view::npos && t.starts_with('/');
}

// The result is a view into the argument, which must outlive it. A bare "/" becomes empty.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string content_text(const Node* n) {
  if (!n || n->is_null()) return {};
  if (n->is_string()) return n->text;
  return yscalar(*n).value_or("");
}

// Fills app.env from either compose form, map or list. A later entry with the same key replaces an
// earlier one.
void environment(const magic::Cx& cx, const std::string& name, const Node& svc, AppTemplate& app, Tx& tx) {
  const Node* env = svc.find("environment");
  if (!env || !(env->is_map() || env->is_seq())) return;
  for (auto& [k, v] : shared::pairs(*env)) {
    if (!env_key_ok(k)) {
      tx.refuse(fmt::format("{}: environment variable {} (kyv's names are letters, digits and _)", name,
                            kyv_core::text::quote(k)));
      continue;
    }
    std::string value;
    // For an ordinary name, no value at all means a reference to the variable of that name, while
    // a written but empty value stays empty.
    if (!magic::classify(k)) {
      if (!v)
        value = cx.reference(k, "", tx);
      else if (!v->empty())
        value = cx.expr(*v, false, tx);
    } else if (v && !v->empty() && !v->starts_with('/')) {
      // A magic name with a value of its own keeps that value.
      value = cx.expr(*v, false, tx);
    } else {
      // A magic name without a value, or with a path such as "/api", stands for what its name
      // says; the path itself is not used as the value here.
      value = cx.reference(k, "", tx);
    }
    app.env[k] = std::move(value);
  }
}

void volumes(const magic::Cx& cx, VolumeUsers& users, const std::string& name, const Node& svc, AppTemplate& app,
             const ds::ToExpr& to_expr, Tx& tx) {
  const Node* vols = svc.find("volumes");
  if (!vols || !vols->is_seq()) return;
  // Numbers follow list order, so an anonymous volume inserted earlier in the list shifts the
  // names of those after it.
  int anon = 0;
  for (const auto& item : vols->items) {
    // An item with content is an inline file, not a mount, and must be taken out before
    // parse_volume sees it.
    if (item.is_map() && item.find("content")) {
      const Node* t = item.find("target");
      std::string target = cx.expr(t ? yscalar(*t).value_or("") : std::string(), false, tx);
      if (!absolute_target(target)) {
        tx.refuse(fmt::format("{}: file target {} is not an absolute path", name, kyv_core::text::quote(target)));
        continue;
      }
      // File content is translated with lenient set, unlike the other values here.
      std::string content = cx.expr(content_text(item.find("content")), true, tx);
      std::optional<std::string> mode;
      // Content that starts with a shebang is a script, so it gets read and execute permission for
      // everyone and write permission for no one.
      if (content.starts_with("#!")) mode = "0555";
      app.files.push_back(FileTemplate{std::move(target), std::move(content), std::move(mode)});
      continue;
    }
    auto v = ds::parse_volume(name, item, to_expr, tx);
    if (!v) continue;
    if (!absolute_target(v->target)) {
      tx.refuse(fmt::format("{}: mount target {} is not an absolute path", name, kyv_core::text::quote(v->target)));
      continue;
    }
    std::string suffix = v->read_only ? ":ro" : "";
    const std::string& src = v->source;
    if (v->kind == "anon") {
      std::string vol = fmt::format("anon-{}", ++anon);
      tx.note(fmt::format("{}: anonymous volume {} becomes the named volume {}", name, v->target, vol));
      app.volumes.push_back(fmt::format("{}:{}{}", vol, v->target, suffix));
      continue;
    }
    // The kind alone does not settle it: a source with a slash or '$' anywhere, or a leading '.'
    // or '~', is also handled as a path. Only a plain word such as "data" counts as a named
    // volume.
    bool pathlike = v->kind == "bind" || src.starts_with('.') || src.starts_with('/') || src.starts_with('~') ||
                    src.find('/') != std::string::npos || src.find('$') != std::string::npos;
    if (!pathlike) {
      // Recorded under the source as written, while binds are recorded with a "./" prefix, so a
      // volume "data" and a bind "./data" do not look like one volume shared by two services.
      users[src].insert(name);
      app.volumes.push_back(fmt::format("{}:{}{}", shared::key_name(src), v->target, suffix));
      continue;
    }
    std::string_view bare = without_trailing_slashes(src);
    // Runtime sockets are tested first; otherwise an absolute path to one would get the plain host
    // path message below.
    if (bare.find("docker.sock") != std::string_view::npos || bare.find("podman.sock") != std::string_view::npos) {
      tx.refuse(fmt::format("{}: a container runtime socket ({})", name, src));
    } else if (bare == "/etc/timezone" || bare == "/usr/share/zoneinfo" || bare == "/etc/localtime") {
      tx.note(fmt::format("{}: the host's {} is not mounted; the app keeps its image's time zone (set TZ)", name, src));
    } else if (src.starts_with('/') || src.starts_with('~') || src.find('$') != std::string::npos) {
      tx.refuse(fmt::format("{}: host path {}", name, src));
    } else {
      // Only relative paths get here. "./conf/app/" has lost its trailing slash already and now
      // its "./", leaving "conf/app" for key_name; "../../data" becomes "data".
      std::string_view rest = bare;
      while (rest.starts_with("./")) rest.remove_prefix(2);
      while (rest.starts_with("../")) rest.remove_prefix(3);
      std::string key = shared::key_name(rest);
      tx.note(fmt::format("{}: bind {} becomes the named volume {} (it starts as a copy of the image's {})", name, src,
                          key, v->target));
      users["./" + key].insert(name);
      app.volumes.push_back(fmt::format("{}:{}{}", key, v->target, suffix));
    }
  }
}

// The test list's string items as written in the compose file.
std::vector<std::string> test_items(const Node& svc) {
  std::vector<std::string> out;
  const Node* hc = svc.find("healthcheck");
  const Node* test = hc && hc->is_map() ? hc->find("test") : nullptr;
  // A test written as a plain string gives an empty list, which relative_command then answers with
  // none.
  if (!test || !test->is_seq()) return out;
  for (const auto& item : test->items)
    if (item.is_string()) out.push_back(item.text);
  return out;
}

// Adds one domain per distinct pair of variable and path among this service's declarations.
// Declarations whose name has no variable in cx.domains are passed over.
void domains(const magic::Cx& cx, const std::string& name, const Node& svc, AppTemplate& app, Tx& tx) {
  std::set<std::pair<std::string, std::optional<std::string>>> used;
  for (const auto& d : cx.decls) {
    if (d.service != name) continue;
    auto var = cx.domains.find(d.name);
    if (var == cx.domains.end()) continue;
    // The port is sought in falling order of precision: this declaration, another one of the same
    // name that has a port, the expose list, the template header, the ports list, and at last 80.
    std::optional<std::uint16_t> port = d.port;
    if (!port)
      for (const auto& other : cx.decls)
        if (other.service == name && other.name == d.name && other.port) {
          port = other.port;
          break;
        }
    if (!port) port = default_port(svc, "expose");
    if (!port) port = cx.header_port;
    if (!port) port = default_port(svc, "ports");
    if (!port) {
      tx.note(fmt::format("{}: no port is given for its domain; 80 is assumed", name));
      port = 80;
    }
    std::optional<std::string> path = d.path;
    // "/" is folded into no path before the duplicate test, so a declaration with "/" and one
    // without a path count as the same domain and the first wins.
    if (path == "/") path.reset();
    if (!used.emplace(var->second, path).second) continue;
    Json dom = Json::object();
    dom["host"] = fmt::format("${{{}}}", var->second);
    dom["port"] = *port;
    if (path) {
      tx.note(fmt::format("{}: the domain serves only the path {}", name, *path));
      dom["path"] = *path;
    }
    app.domains.push_back(std::move(dom));
  }
  // The first domain also decides the app's main port; without domains app.port is left alone.
  if (!app.domains.empty()) app.port = app.domains.front()["port"].get<std::uint16_t>();
}

}  // namespace

std::optional<std::uint16_t> default_port(const Node& svc, std::string_view key) {
  const Node* list = svc.find(key);
  if (!list || !list->is_seq()) return std::nullopt;
  for (const auto& item : list->items) {
    auto text = yscalar(item);
    if (!text) continue;
    std::string_view s = *text;
    s = s.substr(0, s.find('/'));
    if (auto colon = s.rfind(':'); colon != std::string_view::npos) s.remove_prefix(colon + 1);
    if (auto p = port_text(s)) return p;
  }
  return std::nullopt;
}

// In the CMD form the program is the second item as it stands; in the CMD-SHELL form it is the
// first word of the shell line. Other forms give none.
std::optional<std::string> relative_command(const std::vector<std::string>& items) {
  if (items.size() < 2) return std::nullopt;
  std::string word;
  if (items[0] == "CMD") {
    word = items[1];
  } else if (items[0] == "CMD-SHELL") {
    std::string_view s = items[1];
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return std::nullopt;
    s.remove_prefix(b);
    word = std::string(s.substr(0, s.find_first_of(" \t\r\n\f\v")));
  } else {
    return std::nullopt;
  }
  // "./check.sh" and "bin/check" qualify. "curl" has no slash and is found through PATH,
  // "/app/check" is absolute, and a leading '$' leaves the path unknown.
  if (word.find('/') == std::string::npos || word.starts_with('/') || word.starts_with('$')) return std::nullopt;
  return word;
}

std::optional<AppTemplate> translate(const magic::Cx& cx, VolumeUsers& volume_users, const std::string& name,
                                     const std::string& app_name, const Node& svc, Tx& tx) {
  // Holds cx by reference, so it must not be kept beyond this call.
  ds::ToExpr to_expr = [&cx](std::string_view text, Tx& t) { return cx.expr(text, false, t); };
  ds::check_keys(name, svc, tx);
  if (svc.find("labels")) tx.note(fmt::format("{}: its labels are not applied", name));
  if (svc.find("env_file")) tx.note(fmt::format("{}: env_file is ignored", name));
  auto img = ds::image(name, svc, to_expr, tx);
  if (!img) return std::nullopt;
  if (!ds::keeps_running(name, svc, false, tx)) return std::nullopt;
  AppTemplate app;
  app.name = app_name;
  app.image = std::move(*img);
  environment(cx, name, svc, app, tx);
  volumes(cx, volume_users, name, svc, app, to_expr, tx);
  app.ports = ds::ports(name, svc, to_expr, tx);
  auto [command, args] = ds::command_line(name, svc, to_expr, tx);
  app.command = std::move(command);
  app.args = std::move(args);
  app.healthcheck = ds::healthcheck(svc, to_expr, tx);
  if (app.healthcheck && app.healthcheck->contains("test") && (*app.healthcheck)["test"].is_array()) {
    // Looks at the list as written in the compose file, not at the translated test, so the word is
    // judged and reported in its original spelling.
    if (auto word = relative_command(test_items(svc))) {
      tx.note(fmt::format(
          "{}: its health check ({}) is dropped: it is a path relative to the image's working directory", name,
          *word));
      app.healthcheck.reset();
    }
  }
  app.depends_on = ds::dependencies(cx.service_apps, name, app.name, svc, tx);
  app.user = ds::user(name, svc, to_expr, tx);
  if (const Node* wd = svc.find("working_dir"))
    if (auto t = yscalar(*wd)) app.working_dir = cx.expr(*t, false, tx);
  auto limits = ds::resources(name, svc, to_expr, tx);
  app.replicas = limits.replicas;
  if (limits.cpus || limits.memory) app.resources = app::Resources{limits.cpus, limits.memory};
  domains(cx, name, svc, app, tx);
  // Runs last because it works on the whole app: a field filled after this would keep the compose
  // host names.
  ds::rewrite_service_names(cx.hosts, app.name, app);
  return app;
}

}  // namespace kyv_apps::templates::coolify::service

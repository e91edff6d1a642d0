// App planning and the template plan: one validated app specification per
// template app, secrets by name only.
#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_apps/templates/planning.h"
#include "kyv_core/error.h"
#include "kyv_core/secrets.h"
#include "kyv_core/text.h"

namespace kyv_apps::templates {

namespace planning {

using kyv_core::error::Error;

namespace {

bool any_secret(const std::vector<Seg>& segs) {
  return std::any_of(segs.begin(), segs.end(), [](const Seg& s) { return s.secret; });
}

// Turns the throw of validate_name into an answer, so plan_app can word the error around the env
// key.
bool valid_secret_name(std::string_view name) {
  try {
    kyv_core::secrets::validate_name(name);
    return true;
  } catch (const Error&) {
    return false;
  }
}

// The variable a text consists of, when it is exactly one reference.
std::optional<std::string> sole_var(const std::string& text) {
  auto parts = parse_expr(text);
  if (!parts || parts->size() != 1 || parts->front().kind != Part::Kind::Var) return std::nullopt;
  return parts->front().text;
}

// A cpus text with a fraction, rounded up; nothing for any other text.
std::optional<std::uint64_t> rounded_cpus(std::string_view text) {
  // "1.5" gives 2 and "+0.5" gives 1. "2" and "2.0" equal their floor, so they give nothing and
  // the caller keeps the text as written. The plus sign is taken off first because std::from_chars
  // does not accept one.
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // std::from_chars would also read "-1", "inf" and "nan"; asking for a digit or a dot in front
  // keeps them out.
  if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits.front())) || digits.front() == '.')) {
    return std::nullopt;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The number must use up the whole text, so "1.5x" is left for the specification's own
  // validation to judge.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  if (!std::isfinite(v) || v <= 0 || v == std::floor(v)) return std::nullopt;
  double up = std::ceil(v);
  // The bound is 2^64: converting a double that large to uint64_t is undefined behaviour.
  if (up >= 18446744073709551616.0) return std::nullopt;
  return static_cast<std::uint64_t>(up);
}

}  // namespace

// Builds a JSON document and reads it back through AppSpec::from_value, so a template app meets
// the same reader and validator as that document would. Optional keys are set only when the
// template or the pieces hold something, which leaves defaults to the reader.
app::AppSpec app_spec(const AppTemplate& a, const Renderer& r, const Pieces& pieces, std::vector<std::string>& notes) {
  const Params& params = *r.params;
  auto label = [&](std::string_view word) { return fmt::format("app {} {}", a.name, word); };
  Json o = Json::object();
  o["name"] = pieces.name;
  o["project"] = params.project;
  o["environment"] = params.environment;
  o["source"] = Json{{"image", r.plain(a.image, label("image"))}};
  if (!pieces.env.empty()) {
    Json env = Json::object();
    for (const auto& [k, v] : pieces.env) env[k] = v;
    o["env"] = std::move(env);
  }
  if (a.port) o["port"] = *a.port;
  if (!pieces.domains.empty()) o["domains"] = pieces.domains;
  if (!a.volumes.empty()) {
    Json list = Json::array();
    for (const auto& v : a.volumes) list.push_back(r.plain(v, label("volumes")));
    o["volumes"] = std::move(list);
  }
  if (!a.ports.empty()) {
    Json list = Json::array();
    for (const auto& v : a.ports) list.push_back(r.plain(v, label("ports")));
    o["ports"] = std::move(list);
  }
  if (a.replicas) o["replicas"] = *a.replicas;
  if (pieces.command) o["command"] = *pieces.command;
  if (pieces.healthcheck) o["healthcheck"] = *pieces.healthcheck;
  if (!pieces.files.empty()) o["files"] = pieces.files;
  if (a.user) o["user"] = r.plain(*a.user, label("user"));
  if (a.resources) {
    Json res = Json::object();
    if (a.resources->cpus) {
      std::string cpus = r.plain(*a.resources->cpus, label("resources"));
      // With "1.5" the note tells the user about the change and the document gets "2". A text that
      // rounded_cpus does not handle goes in unchanged.
      if (auto up = rounded_cpus(cpus)) {
        notes.push_back(fmt::format("app {}: cpus {} is rounded up to {}", pieces.name, cpus, *up));
        cpus = std::to_string(*up);
      }
      res["cpus"] = cpus;
    }
    if (a.resources->memory) res["memory"] = r.plain(*a.resources->memory, label("resources"));
    o["resources"] = std::move(res);
  }
  if (a.working_dir) o["working_dir"] = r.plain(*a.working_dir, label("working_dir"));
  if (a.secret_on_change) {
    o["secret_on_change"] = kyv_core::spec::secret::word_list(*a.secret_on_change).word(*a.secret_on_change);
  }

  app::AppSpec spec;
  try {
    // Reading and validating can each throw. Both errors are raised again with the template's app
    // name in front, because a template may hold several apps and the inner message need not say
    // which one failed.
    spec = app::AppSpec::from_value(o);
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("app {}: {}", a.name, e.message()));
  }
  try {
    spec.validate();
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("app {}: {}", a.name, e.message()));
  }
  return spec;
}

// Works in a fixed order: env texts first, then the command and health check, which may add env
// entries of their own, then domains and files, and app_spec last, once the pieces are complete.
// The renderer must already hold the resolved variables and the deployed names.
app::AppSpec plan_app(const AppTemplate& a, const Renderer& r, const Facts& facts, const DomainUses& uses, Out& out) {
  const std::string& instance = r.params->name;
  Pieces pieces;
  // at() throws for an unknown name, so r.apps must have been filled from this same template.
  pieces.name = r.apps.at(a.name);

  for (const auto& [key, text] : a.env) {
    const std::string where = fmt::format("app {} env {}", a.name, key);
    auto segs = r.render(text, where);
    // A text that is nothing but one secret variable points at that variable's own secret, so no
    // second copy is planned. With instance "blog", "${pw}" becomes a reference to tpl.blog.pw.
    if (segs.size() == 1 && segs.front().secret) {
      pieces.env[key] = secret_ref(instance, segs.front().name);
    } else if (!any_secret(segs)) {
      std::string value = concat(segs);
      // .env text turns ${{secret.NAME}} into a reference to any org secret.
      if (value.find("${{") != std::string::npos) {
        throw Error::invalid(fmt::format(
            "{}: ${{{{secret.…}}}} names an org secret; a template reaches secrets only through its variables", where));
      }
      pieces.env[key] = std::move(value);
    } else {
      std::string name = fmt::format("tpl.{}.{}.env.{}", instance, a.name, key);
      if (!valid_secret_name(name)) {
        throw Error::invalid(fmt::format("{}: env {}: the name cannot make a secret name", a.name, key));
      }
      out.secrets.push_back(PlannedSecret{name, fmt::format("app {} env {}", pieces.name, key), concat(segs)});
      pieces.env[key] = Json{{"secret", name}};
    }
  }

  // One set serves both calls, so a variable used in the command and in the health check gets a
  // single env entry.
  std::set<std::string> used;
  pieces.command = app_command(a, r, facts, used);
  pieces.healthcheck = healthcheck_test(a, r, used);
  // This must follow the env loop: the assignment replaces a template entry of the same name, so
  // the shell line reads the intended secret.
  for (const auto& var : used) pieces.env[secret_env_name(var)] = secret_ref(instance, var);
  if (!used.empty()) {
    out.notes.push_back(
        fmt::format("app {}: a secret in its command or healthcheck reaches it as a variable through /bin/sh", pieces.name));
  }

  for (const auto& d : a.domains) {
    Json planned = Json::object();
    std::optional<std::string> host_var;
    for (auto it = d.begin(); it != d.end(); ++it) {
      // Values that are not strings, such as a boolean https, hold no references and are copied as
      // they are.
      if (!it->is_string()) {
        planned[it.key()] = *it;
        continue;
      }
      const std::string& text = it->get_ref<const std::string&>();
      if (it.key() != "host") {
        planned[it.key()] = r.plain(text, fmt::format("app {} domain {}", a.name, it.key()));
        continue;
      }
      host_var = sole_var(text);
      auto resolved = host_var ? r.vars.find(*host_var) : r.vars.end();
      if (resolved != r.vars.end() && resolved->second.generated_host) {
        auto u = uses.find(*host_var);
        // "auto" is used when one app alone uses the generated name, or when there is no value to
        // write. The uses list holds an app once, so two domains of the same app still count as
        // one use. With two apps the name is written out, so that both get the same host.
        if ((u != uses.end() && u->second.size() == 1) || !resolved->second.value) {
          planned["host"] = "auto";
        } else {
          planned["host"] = *resolved->second.value;
          out.notes.push_back(fmt::format(
              "{}: the generated name {} is shared by several apps, so it is written out; an org with a domain allowlist "
              "needs it listed",
              *host_var, *resolved->second.value));
        }
      } else {
        planned["host"] = r.plain(text, fmt::format("app {} domain host", a.name));
      }
    }
    // Its public URL.
    std::optional<std::string> host;
    auto h = planned.find("host");
    if (h == planned.end() || !h->is_string()) {
      host = std::string();
    } else if (*h != "auto") {
      // For "auto" the URL comes from the variable's generated value. If that is not known, or the
      // template itself spelled "auto", host stays unset and no URL is reported.
      host = h->get<std::string>();
    } else if (host_var) {
      if (auto v = r.vars.find(*host_var); v != r.vars.end() && v->second.value) host = *v->second.value;
    }
    if (host) {
      auto https = planned.find("https");
      const char* scheme = (https != planned.end() && https->is_boolean() && !https->get<bool>()) ? "http" : "https";
      auto path = planned.find("path");
      std::string url = fmt::format("{}://{}{}", scheme, *host,
                                    path != planned.end() && path->is_string() ? path->get<std::string>() : std::string("/"));
      if (std::find(out.urls.begin(), out.urls.end(), url) == out.urls.end()) out.urls.push_back(std::move(url));
    }
    pieces.domains.push_back(std::move(planned));
  }

  for (std::size_t i = 0; i < a.files.size(); ++i) {
    const FileTemplate& f = a.files[i];
    std::string path = r.plain(f.path, fmt::format("app {} file path", a.name));
    // Files are numbered from 1 by their place in the template, so reordering them changes which
    // secret name belongs to which content.
    std::string name = fmt::format("tpl.{}.{}.file{}", instance, a.name, i + 1);
    kyv_core::secrets::validate_name(name);
    std::string content = concat(r.render(f.content, fmt::format("app {} file {}", a.name, path)));
    // File content is stored as a secret even when it uses no secret variable; the specification
    // holds just the path, the secret's name and the mode.
    out.secrets.push_back(PlannedSecret{name, fmt::format("app {} file {}", pieces.name, path), std::move(content)});
    pieces.files.push_back(Json{{"path", path}, {"secret", name}, {"mode", f.mode.value_or("0444")}});
  }

  return app_spec(a, r, pieces, out.notes);
}

}  // namespace planning

// The order matters: the name is checked before it goes into app and secret names, and
// resolve_vars fills r.vars before plan_app renders anything. The renderer keeps a pointer to
// params, which must therefore outlive it.
Plan plan(const Template& t, const Params& params, const Facts& facts) {
  using kyv_core::error::Error;
  t.validate();
  try {
    app::validate_app_name(params.name);
  } catch (const Error&) {
    // Replaces the validator's message with one that states the rule and shows the rejected name
    // in quotes.
    throw Error::invalid(fmt::format(
        "name {}: [a-z0-9-], starting with a letter, at most 30 characters (it names the apps)",
        kyv_core::text::quote(params.name)));
  }
  std::string stack = app::stack_name(params.project, params.environment);
  planning::check_values(t, params);
  Renderer r;
  r.stack = stack;
  r.params = &params;
  r.apps = planning::app_names(t, params);
  planning::DomainUses uses = planning::domain_uses(t);
  planning::Out out;

  Plan p;
  p.variables = planning::resolve_vars(t, r, facts, uses, out);
  for (const auto& a : t.apps) p.apps.push_back(planning::plan_app(a, r, facts, uses, out));
  // The template orders its own app names; the plan lists the deployed ones.
  for (const auto& name : t.order()) p.order.push_back(r.apps.at(name));
  std::set<std::string> seen;
  for (auto& s : out.secrets) {
    // Secrets with the same name are planned once and the first one wins, in the order they were
    // added: those of the variables, then those of each app.
    if (seen.insert(s.name).second) p.secrets.push_back(std::move(s));
  }
  p.notes = std::move(out.notes);
  p.notes.insert(p.notes.end(), t.notes.begin(), t.notes.end());
  p.urls = std::move(out.urls);
  p.template_id = t.id;
  p.version = t.version;
  p.name = params.name;
  p.project = params.project;
  p.environment = params.environment;
  p.stack = std::move(stack);
  return p;
}

OrderedJson to_json(const Plan& p) {
  OrderedJson o = OrderedJson::object();
  o["template"] = p.template_id;
  if (!p.version.empty()) o["version"] = p.version;
  o["instance"] = p.name;
  o["project"] = p.project;
  o["environment"] = p.environment;
  o["stack"] = p.stack;
  o["apps"] = OrderedJson::array();
  // The text round trip carries the value from Json into the separate OrderedJson type.
  for (const auto& a : p.apps) o["apps"].push_back(OrderedJson::parse(a.to_value().dump()));
  o["order"] = p.order;
  o["secrets"] = OrderedJson::array();
  for (const auto& s : p.secrets) o["secrets"].push_back(to_json(s));
  o["variables"] = OrderedJson::array();
  for (const auto& v : p.variables) o["variables"].push_back(to_json(v));
  o["urls"] = p.urls;
  o["notes"] = p.notes;
  return o;
}

}  // namespace kyv_apps::templates

// The template document: records, readers, writers, validation, ordering.
#include "kyv_apps/templates.h"

#include <algorithm>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/plan/rules.h"
#include "kyv_core/text.h"

namespace kyv_apps::templates {

namespace rec = kyv_core::record;
using kyv_core::error::Error;
using rec::field;

namespace {

// Any JSON value, null read as absent.
struct AnyCodec {
  std::optional<Json> read(const rec::Node& n, rec::Reader& r) const {
    if (r.is_null(n)) return std::nullopt;
    return rec::json::to_value(n);
  }
  rec::Node write(const std::optional<Json>& v) const { return v ? rec::json::from_value(*v) : rec::Node::null(); }
  rec::Json schema(rec::Schema&) const { return rec::Json::object(); }
  bool skip(const std::optional<Json>& v) const { return !v.has_value(); }
};

// A list of objects whose values may be anything.
struct ObjectListCodec {
  std::vector<Json> read(const rec::Node& n, rec::Reader& r) const {
    std::vector<Json> out;
    if (r.reads_as_empty(n)) return out;
    if (!n.is_seq()) r.invalid_type(n, "a sequence");
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      auto scope = r.index(i);
      const rec::Node& item = n.items[i];
      if (!item.is_map()) r.invalid_type(item, "a map");
      out.push_back(rec::json::to_value(item));
    }
    return out;
  }
  rec::Node write(const std::vector<Json>& v) const {
    rec::Node n = rec::Node::seq();
    for (const auto& e : v) n.push(rec::json::from_value(e));
    return n;
  }
  rec::Json schema(rec::Schema&) const { return rec::Json{{"type", "array"}, {"items", {{"type", "object"}}}}; }
  bool skip(const std::vector<Json>& v) const { return v.empty(); }
};

template <class R>
rec::Field<R> text_field(std::string name, std::string R::*member) {
  return field(std::move(name), member).omit_if([member](const R& r) { return (r.*member).empty(); });
}

std::string quote_name(std::string_view s) { return kyv_core::text::quote(s); }

[[noreturn]] void fail(const Template& t, std::string_view message) {
  throw Error::invalid(fmt::format("template {}: {}", t.id, message));
}

// Variable references of a text; a text that does not parse names none.
void var_refs(const std::optional<std::string>& text, std::vector<std::string>& out) {
  if (!text) return;
  auto parts = parse_expr(*text);
  if (!parts) return;
  for (const auto& p : *parts) {
    if (p.kind == Part::Kind::Var) out.push_back(p.text);
  }
}

}  // namespace

// ---- records ----

const rec::WordList<VarKind>& word_list(VarKind) {
  static const rec::WordList<VarKind> w("VarKind", {
      {VarKind::String, "string"},
      {VarKind::Email, "email"},
      {VarKind::Url, "url"},
      {VarKind::Int, "int"},
      {VarKind::Domain, "domain"},
      {VarKind::Password, "password"},
      {VarKind::Base64, "base64"},
      {VarKind::Hex, "hex"},
      {VarKind::Uuid, "uuid"},
      {VarKind::Port, "port"},
      {VarKind::Username, "username"},
      {VarKind::Timestamp, "timestamp"},
      {VarKind::Jwt, "jwt"},
  });
  return w;
}

const std::string& kind_name(VarKind k) { return word_list(k).word(k); }

bool is_generated(VarKind k) { return static_cast<int>(k) >= static_cast<int>(VarKind::Password); }

const rec::Table<JwtSpec>& JwtSpec::table() {
  static const rec::Table<JwtSpec> t("JwtSpec", {
      field("secret", &JwtSpec::secret).require(),
      field("payload", &JwtSpec::payload),
  });
  return t;
}

const rec::Table<FileTemplate>& FileTemplate::table() {
  static const rec::Table<FileTemplate> t("FileTemplate", {
      field("path", &FileTemplate::path).require(),
      field("content", &FileTemplate::content).require(),
      field("mode", &FileTemplate::mode),
  });
  return t;
}

const rec::Table<Variable>& Variable::table() {
  static const rec::Table<Variable> t("Variable", {
      field("name", &Variable::name).require(),
      field("type", &Variable::type),
      text_field("label", &Variable::label),
      text_field("description", &Variable::description),
      field("default", &Variable::default_value),
      field("value", &Variable::value),
      field("required", &Variable::required),
      field("length", &Variable::length),
      field("bytes", &Variable::bytes),
      field("choices", &Variable::choices),
      field("min_length", &Variable::min_length),
      field("max_length", &Variable::max_length),
      field("min", &Variable::min),
      field("max", &Variable::max),
      field("secret", &Variable::secret),
      field("jwt", &Variable::jwt),
      field("at", &Variable::at),
      field("unit", &Variable::unit),
  });
  return t;
}

const rec::Table<AppTemplate>& AppTemplate::table() {
  static const rec::Table<AppTemplate> t("AppTemplate", {
      field("name", &AppTemplate::name).require(),
      field("image", &AppTemplate::image).require(),
      field("env", &AppTemplate::env),
      field("port", &AppTemplate::port),
      field("domains", &AppTemplate::domains, ObjectListCodec{}),
      field("volumes", &AppTemplate::volumes),
      field("ports", &AppTemplate::ports),
      field("replicas", &AppTemplate::replicas),
      field("command", &AppTemplate::command, AnyCodec{}),
      field("args", &AppTemplate::args, AnyCodec{}),
      field("healthcheck", &AppTemplate::healthcheck, AnyCodec{}),
      field("resources", &AppTemplate::resources),
      field("files", &AppTemplate::files),
      field("user", &AppTemplate::user),
      field("working_dir", &AppTemplate::working_dir),
      field("secret_on_change", &AppTemplate::secret_on_change),
      field("depends_on", &AppTemplate::depends_on),
  });
  return t;
}

const rec::Table<Template>& Template::table() {
  static const rec::Table<Template> t("Template", {
      field("id", &Template::id).require(),
      field("name", &Template::name).require(),
      text_field("description", &Template::description),
      text_field("version", &Template::version),
      field("logo", &Template::logo),
      field("tags", &Template::tags),
      field("links", &Template::links),
      field("variables", &Template::variables),
      field("apps", &Template::apps).require().keep_empty(),
      field("main", &Template::main),
      field("notes", &Template::notes),
  });
  return t;
}

Template Template::from_json_value(const Json& v) {
  try {
    return rec::from_json_value<Template>(v);
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("template: {}", e.message()));
  }
}

Template Template::read_yaml(std::string_view text) {
  Json value;
  try {
    value = rec::json::to_value(rec::yaml::parse(text));
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("template: {}", e.message()));
  }
  return from_json_value(value);
}

Template Template::from_yaml(std::string_view text) {
  Template t = read_yaml(text);
  t.validate();
  return t;
}

bool valid_key(std::string_view s) {
  if (s.empty() || s.size() > 30 || s.front() < 'a' || s.front() > 'z' || s.back() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool valid_var_name(std::string_view s) {
  if (s.empty() || s.size() > 64 || s.front() < 'a' || s.front() > 'z') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// ---- writers ----

namespace {
OrderedJson ordered(const rec::Node& n) { return OrderedJson::parse(rec::json::print(n, false)); }
}  // namespace

OrderedJson to_json(const Template& t) { return ordered(Template::table().write(t)); }
OrderedJson to_json(const AppTemplate& a) { return ordered(AppTemplate::table().write(a)); }
OrderedJson to_json(const Variable& v) { return ordered(Variable::table().write(v)); }
OrderedJson to_json(const FileTemplate& f) { return ordered(FileTemplate::table().write(f)); }
OrderedJson to_json(const JwtSpec& j) { return ordered(JwtSpec::table().write(j)); }

// ---- validation and ordering ----

void collect_strings(const Json& v, const std::function<void(const std::string&)>& sink) {
  if (v.is_string()) {
    sink(v.get_ref<const std::string&>());
  } else if (v.is_array() || v.is_object()) {
    for (const auto& e : v) collect_strings(e, sink);
  }
}

std::vector<std::pair<std::string, std::string>> template_strings(const Template& t) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& v : t.variables) {
    if (v.default_value) out.emplace_back(fmt::format("variable {} default", v.name), *v.default_value);
    if (v.value) out.emplace_back(fmt::format("variable {} value", v.name), *v.value);
    if (v.jwt && v.jwt->payload) out.emplace_back(fmt::format("variable {} jwt payload", v.name), *v.jwt->payload);
  }
  for (const auto& a : t.apps) {
    out.emplace_back(fmt::format("app {} image", a.name), a.image);
    for (const auto& [k, v] : a.env) out.emplace_back(fmt::format("app {} env {}", a.name, k), v);
    for (const auto& d : a.domains) {
      for (auto it = d.begin(); it != d.end(); ++it) {
        if (it->is_string()) out.emplace_back(fmt::format("app {} domain {}", a.name, it.key()), it->get<std::string>());
      }
    }
    const std::string vp = fmt::format("app {} volumes/ports", a.name);
    for (const auto& v : a.volumes) out.emplace_back(vp, v);
    for (const auto& p : a.ports) out.emplace_back(vp, p);
    const std::string ch = fmt::format("app {} command/healthcheck", a.name);
    for (const auto* v : {&a.command, &a.args, &a.healthcheck}) {
      if (*v) collect_strings(**v, [&](const std::string& s) { out.emplace_back(ch, s); });
    }
    for (const auto& f : a.files) out.emplace_back(fmt::format("app {} file {}", a.name, f.path), f.content);
    const std::string uw = fmt::format("app {} user/working_dir", a.name);
    if (a.user) out.emplace_back(uw, *a.user);
    if (a.working_dir) out.emplace_back(uw, *a.working_dir);
  }
  return out;
}

void Template::validate() const {
  if (apps.size() > kMaxApps) fail(*this, fmt::format("at most {} apps", kMaxApps));
  if (variables.size() > kMaxVariables) fail(*this, fmt::format("at most {} variables", kMaxVariables));
  if (!valid_key(id)) fail(*this, "the id is [a-z0-9-], starting with a letter");
  if (kyv_core::plan::trim_white_space(name).empty()) fail(*this, "a template needs a name");
  if (apps.empty()) fail(*this, "a template needs at least one app");
  auto has_var = [&](std::string_view n) {
    return std::any_of(variables.begin(), variables.end(), [&](const Variable& v) { return v.name == n; });
  };
  auto has_app = [&](std::string_view n) {
    return std::any_of(apps.begin(), apps.end(), [&](const AppTemplate& a) { return a.name == n; });
  };
  for (std::size_t i = 0; i < variables.size(); ++i) {
    const Variable& v = variables[i];
    if (!valid_var_name(v.name)) fail(*this, fmt::format("variable {}: [a-z][a-z0-9_]*, at most 64 characters", quote_name(v.name)));
    for (std::size_t j = 0; j < i; ++j) {
      if (variables[j].name == v.name) fail(*this, fmt::format("variable {} is declared twice", v.name));
    }
    if (v.type == VarKind::Jwt && !v.jwt) fail(*this, fmt::format("variable {}: a jwt needs jwt.secret", v.name));
    if (v.jwt && !has_var(v.jwt->secret)) {
      fail(*this, fmt::format("variable {}: jwt.secret names no variable ({})", v.name, v.jwt->secret));
    }
    if (is_generated(v.type) && v.value) fail(*this, fmt::format("variable {}: a generated type takes no value", v.name));
  }
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const AppTemplate& a = apps[i];
    if (!valid_key(a.name)) fail(*this, fmt::format("app {}: [a-z0-9-], starting with a letter, at most 30", quote_name(a.name)));
    for (std::size_t j = 0; j < i; ++j) {
      if (apps[j].name == a.name) fail(*this, fmt::format("app {} is declared twice", a.name));
    }
    if (a.command && a.args) {
      fail(*this, fmt::format("app {}: give command (the whole command line) or args (after the image's entrypoint), "
                              "not both",
                              a.name));
    }
  }
  if (main && !has_app(*main)) fail(*this, fmt::format("main names no app ({})", *main));
  for (const auto& a : apps) {
    for (const auto& d : a.depends_on) {
      if (d == a.name || !has_app(d)) fail(*this, fmt::format("app {}: depends_on {}: no such other app", a.name, d));
    }
  }
  (void)order();
  for (const auto& [label, text] : template_strings(*this)) {
    auto parts = parse_expr(text);
    if (!parts) fail(*this, fmt::format("{}: {}", label, parts.error()));
    for (const auto& p : *parts) {
      if (p.kind == Part::Kind::Var && !has_var(p.text)) fail(*this, fmt::format("{}: ${{{}}} names no variable", label, p.text));
      if (p.kind == Part::Kind::Host && !has_app(p.text)) fail(*this, fmt::format("{}: ${{host:{}}} names no app", label, p.text));
    }
  }
  (void)var_order();
}

namespace {

// Places the first ready item of the remaining ones, again and again.
template <class Item, class Deps>
std::vector<std::size_t> place(const std::vector<Item>& items, const Deps& deps, const std::function<std::string_view(const Item&)>& name,
                               std::vector<std::size_t>& rest) {
  std::vector<std::size_t> placed;
  std::set<std::string_view> done;
  for (std::size_t i = 0; i < items.size(); ++i) rest.push_back(i);
  while (!rest.empty()) {
    auto ready = std::find_if(rest.begin(), rest.end(), [&](std::size_t i) {
      for (const auto& d : deps(items[i])) {
        if (!done.contains(d)) return false;
      }
      return true;
    });
    if (ready == rest.end()) break;
    placed.push_back(*ready);
    done.insert(name(items[*ready]));
    rest.erase(ready);
  }
  return placed;
}

std::string joined_names(const std::vector<std::size_t>& idx, const std::function<std::string_view(std::size_t)>& name) {
  std::string out;
  for (std::size_t i : idx) {
    if (!out.empty()) out += ", ";
    out += name(i);
  }
  return out;
}

}  // namespace

std::vector<std::string> Template::order() const {
  std::vector<std::size_t> rest;
  auto placed = place<AppTemplate>(
      apps, [](const AppTemplate& a) -> const std::vector<std::string>& { return a.depends_on; },
      [](const AppTemplate& a) -> std::string_view { return a.name; }, rest);
  if (!rest.empty()) {
    fail(*this, fmt::format("depends_on has a cycle among {}",
                            joined_names(rest, [&](std::size_t i) -> std::string_view { return apps[i].name; })));
  }
  std::vector<std::string> out;
  for (std::size_t i : placed) out.push_back(apps[i].name);
  return out;
}

std::vector<const Variable*> Template::var_order() const {
  std::vector<std::vector<std::string>> deps(variables.size());
  for (std::size_t i = 0; i < variables.size(); ++i) {
    const Variable& v = variables[i];
    var_refs(v.value, deps[i]);
    var_refs(v.default_value, deps[i]);
    if (v.jwt) {
      deps[i].push_back(v.jwt->secret);
      var_refs(v.jwt->payload, deps[i]);
    }
  }
  std::vector<std::size_t> rest;
  auto placed = place<Variable>(
      variables, [&](const Variable& v) -> const std::vector<std::string>& { return deps[&v - variables.data()]; },
      [](const Variable& v) -> std::string_view { return v.name; }, rest);
  if (!rest.empty()) {
    fail(*this, fmt::format("variables refer to each other in a cycle among {}",
                            joined_names(rest, [&](std::size_t i) -> std::string_view { return variables[i].name; })));
  }
  std::vector<const Variable*> out;
  for (std::size_t i : placed) out.push_back(&variables[i]);
  return out;
}

// ---- plan records ----

OrderedJson to_json(const PlannedSecret& s) {
  OrderedJson o = OrderedJson::object();
  o["name"] = s.name;
  o["holds"] = s.holds;
  return o;
}

OrderedJson to_json(const PlannedVar& v) {
  OrderedJson o = OrderedJson::object();
  o["name"] = v.name;
  if (v.value) o["value"] = *v.value;
  o["secret"] = v.secret;
  o["source"] = v.source;
  return o;
}

// ---- the instance record ----

const rec::Table<Stopped>& Stopped::table() {
  static const rec::Table<Stopped> t("Stopped", rec::Unknown::Skip, {
      field("app", &Stopped::app).require(),
      field("reason", &Stopped::reason).require(),
      field("not_started", &Stopped::not_started),
  });
  return t;
}

const rec::Table<Instance>& Instance::table() {
  static const rec::Table<Instance> t("Instance", rec::Unknown::Skip, {
      field("name", &Instance::name).require(),
      field("template", &Instance::template_ref).require(),
      field("version", &Instance::version),
      field("project", &Instance::project).require(),
      field("environment", &Instance::environment).require(),
      field("apps", &Instance::apps).require(),
      field("secrets", &Instance::secrets).require(),
      field("variables", &Instance::variables),
      field("urls", &Instance::urls),
      field("created_at", &Instance::created_at).require(),
      field("created_by", &Instance::created_by).require(),
      field("stopped", &Instance::stopped),
  });
  return t;
}

Instance Instance::from_json(std::string_view text) { return rec::from_json<Instance>(text); }

OrderedJson to_json(const Instance& i) {
  OrderedJson o = OrderedJson::object();
  o["name"] = i.name;
  o["template"] = i.template_ref;
  o["version"] = i.version;
  o["project"] = i.project;
  o["environment"] = i.environment;
  o["apps"] = i.apps;
  o["secrets"] = i.secrets;
  o["variables"] = OrderedJson::object();
  for (const auto& [k, v] : i.variables) o["variables"][k] = v;
  o["urls"] = i.urls;
  o["created_at"] = i.created_at;
  o["created_by"] = i.created_by;
  if (i.stopped) {
    OrderedJson s = OrderedJson::object();
    s["app"] = i.stopped->app;
    s["reason"] = i.stopped->reason;
    s["not_started"] = i.stopped->not_started;
    o["stopped"] = std::move(s);
  } else {
    o["stopped"] = nullptr;
  }
  return o;
}

std::string to_json_pretty(const Instance& i) {
  return to_json(i).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kyv_apps::templates

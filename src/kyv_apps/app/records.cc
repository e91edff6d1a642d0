#include "kyv_apps/app/records.h"

#include <set>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/plan/image.h"
#include "kyv_core/secrets.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"

namespace kyv_apps::app {

namespace {

using kyv_core::error::Error;
namespace record = kyv_core::record;
using record::Node;
using record::Reader;

// A list of JSON objects kept as they are.
std::vector<nlohmann::json> read_objects(const Node& n, Reader& r) {
  if (r.reads_as_empty(n)) return {};
  if (!n.is_seq()) r.invalid_type(n, "a sequence");
  std::vector<nlohmann::json> out;
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    auto scope = r.index(i);
    if (!n.items[i].is_map()) r.invalid_type(n.items[i], "a map");
    out.push_back(record::json::to_value(n.items[i]));
  }
  return out;
}

bool volume_name_ok(std::string_view s) {
  if (s.empty() || s.size() > 30) return false;
  if (!((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= '0' && s[0] <= '9'))) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

const record::Table<BuildSettings>& BuildSettings::table() {
  static const record::Table<BuildSettings> t("BuildSettings", {
                                                                   record::field("builder", &BuildSettings::builder).require(),
                                                                   record::field("args", &BuildSettings::args),
                                                                   record::field("untrusted", &BuildSettings::untrusted),
                                                               });
  return t;
}

const record::Table<Resources>& Resources::table() {
  static const record::Table<Resources> t("Resources", {
                                                           record::field("cpus", &Resources::cpus, kyv_core::flex::opt_string_or_null),
                                                           record::field("memory", &Resources::memory, kyv_core::flex::opt_string_or_null),
                                                       });
  return t;
}

const record::Table<AppFile>& AppFile::table() {
  static const record::Table<AppFile> t("AppFile", {
                                                       record::field("path", &AppFile::path).require(),
                                                       record::field("secret", &AppFile::secret).require(),
                                                       record::field("mode", &AppFile::mode),
                                                   });
  return t;
}

const record::Table<AppSpec>& AppSpec::table() {
  static const record::Table<AppSpec> t(
      "AppSpec", {
                     record::field("name", &AppSpec::name).require(),
                     record::field("project", &AppSpec::project).require(),
                     record::field("environment", &AppSpec::environment),
                     record::field("source", &AppSpec::source).require(),
                     record::field("build", &AppSpec::build),
                     record::field("env", &AppSpec::env),
                     record::field("domains", &AppSpec::domains, &read_objects),
                     record::field("volumes", &AppSpec::volumes),
                     record::field("ports", &AppSpec::ports),
                     record::field("replicas", &AppSpec::replicas),
                     record::field("port", &AppSpec::port),
                     record::field("healthcheck", &AppSpec::healthcheck),
                     record::field("resources", &AppSpec::resources),
                     record::field("command", &AppSpec::command),
                     record::field("previews", &AppSpec::previews),
                     record::field("files", &AppSpec::files),
                     record::field("user", &AppSpec::user),
                     record::field("working_dir", &AppSpec::working_dir),
                     record::field("secret_on_change", &AppSpec::secret_on_change),
                 });
  return t;
}

nlohmann::json AppSpec::to_value() const { return record::to_json_value(*this); }

AppSpec AppSpec::from_value(const nlohmann::json& v) { return record::from_json_value<AppSpec>(v); }

const record::Table<App>& App::table() {
  static const record::Table<App> t("App", record::Unknown::Skip,
                                    {
                                        record::field("spec", &App::spec).require(),
                                        record::field("created_at", &App::created_at).require(),
                                        record::field("updated_at", &App::updated_at).require(),
                                        record::field("next_deployment", &App::next_deployment).require(),
                                        record::field("current", &App::current),
                                    });
  return t;
}

const record::Table<Rendered>& Rendered::table() {
  static const record::Table<Rendered> t("Rendered", record::Unknown::Skip,
                                         {
                                             record::field("service", &Rendered::service).require(),
                                             record::field("secrets", &Rendered::secrets),
                                             record::field("volumes", &Rendered::volumes),
                                         });
  return t;
}

const record::Table<ComposeRef>& ComposeRef::table() {
  static const record::Table<ComposeRef> t("ComposeRef", record::Unknown::Skip,
                                           {
                                               record::field("stack", &ComposeRef::stack).require(),
                                               record::field("environment", &ComposeRef::environment).require(),
                                               record::field("added_at", &ComposeRef::added_at).require(),
                                           });
  return t;
}

const record::Table<Project>& Project::table() {
  static const record::Table<Project> t(
      "Project", record::Unknown::Skip,
      {
          record::field("name", &Project::name).require(),
          record::field("description", &Project::description).omit_if([](const Project& p) {
            return p.description.empty();
          }),
          record::field("environments", &Project::environments).keep_empty(),
          record::field("created_at", &Project::created_at).require(),
          record::field("compose", &Project::compose),
      });
  return t;
}

VolumeParts parse_volume(std::string_view volume) {
  using kyv_core::text::quote;
  std::string_view name = volume, target, rest;
  std::optional<std::string> options;
  if (auto c = volume.find(':'); c != std::string_view::npos) {
    name = volume.substr(0, c);
    target = volume.substr(c + 1);
    if (auto d = target.find(':'); d != std::string_view::npos) {
      options = std::string(target.substr(d + 1));
      target = target.substr(0, d);
    }
  }
  if (!volume_name_ok(name)) {
    throw Error::invalid(fmt::format(
        "volume {}: NAME:/path with NAME of [a-z0-9-] (apps take named volumes only, never host paths)",
        quote(volume)));
  }
  if (target.empty() || target[0] != '/') {
    throw Error::invalid(fmt::format("volume {}: the target must be an absolute path", quote(volume)));
  }
  if (options && *options != "ro" && *options != "rw") {
    throw Error::invalid(fmt::format("volume {}: options are ro or rw", quote(volume)));
  }
  return VolumeParts{std::string(name), std::string(target), std::move(options)};
}

void AppSpec::validate() const {
  using kyv_core::text::quote;
  validate_app_name(name);
  validate_part("project", project);
  validate_part("environment", environment);
  const std::string stack = stack_name(project, environment);
  try {
    (void)kyv_core::stack::instance_name(stack, name, replicas <= 1 ? 1 : replicas, "0000");
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("app {}: {}", name, e.message()));
  }
  if (const auto* image = source.image()) {
    if (build) throw Error::invalid("an image source is not built; drop `build`");
    (void)kyv_core::plan::ImageSource::parse(*image);
  } else if (const auto* db = source.database()) {
    database::validate(*this, *db);
  } else if (const auto* git = source.git()) {
    if (!build) throw Error::invalid("a git source needs `build` (e.g. {builder: {type: railpack}})");
    (void)git->validate();
  }
  if (replicas > 100) throw Error::invalid("replicas: at most 100");
  for (const auto& v : volumes) (void)parse_volume(v);
  if (previews) previews->validate(*this);
  std::set<std::string_view> paths;
  for (const auto& f : files) {
    const std::string& p = f.path;
    if (p.empty() || p.front() != '/' || p.back() == '/' || p.find("/../") != std::string::npos) {
      throw Error::invalid(fmt::format("file {}: the path must be an absolute file path", quote(p)));
    }
    if (!paths.insert(p).second) throw Error::invalid(fmt::format("file {} is given twice", quote(p)));
    kyv_core::secrets::validate_name(f.secret);
  }
  for (const auto& d : domains) {
    auto host = d.find("host");
    if (host == d.end() || !host->is_string() || host->get_ref<const std::string&>().empty()) {
      throw Error::invalid("every domain needs a host");
    }
    if (!port && !d.contains("port")) {
      throw Error::invalid(
          fmt::format("domain {}: give it a port, or set the app's port", host->get_ref<const std::string&>()));
    }
  }
}

nlohmann::json resources_schema() {
  auto member = [](const char* description) {
    return nlohmann::json{{"type", {"string", "integer", "null"}}, {"description", description}};
  };
  return nlohmann::json{
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       {{"cpus", member("CPUs per replica (limits.cpu), e.g. 2 or \"2\". null (app_update) removes the limit.")},
        {"memory",
         member("Memory per replica: 512m, 2g, 2GiB, or a number of bytes. null (app_update) removes the limit.")}}}};
}

bool compose_takes_domains() {
  try {
    (void)record::from_json_value<kyv_core::spec::SandboxSpec>(nlohmann::json{{"image", "x"}, {"domains", nlohmann::json::array()}});
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace kyv_apps::app

namespace kyv_core::record {

using kyv_apps::app::Source;


Source Codec<Source>::read(const Node& n, Reader& r) {
  static const std::vector<std::string_view> kinds = {"image", "git", "database"};
  const bool text = r.road() == Road::JsonText;
  if (n.is_string()) {
    for (auto k : kinds) {
      if (n.text == k) r.fail(n, "invalid type: unit variant, expected newtype variant");
    }
    r.fail(n, message::unknown_variant(n.text, kinds), At::Start);
  }
  if (!n.is_map()) {
    if (text) r.fail(n, "expected value", At::Start);
    r.invalid_type(n, "string or map");
  }
  if (n.entries.size() != 1) {
    if (text && n.entries.size() > 1) r.fail(n.entries[1].key, "expected value", At::Start);
    r.fail(n, message::invalid_value("map", "map with a single key"));
  }
  const auto& e = n.entries.front();
  const std::string& k = r.key_text(e.key, "variant identifier");
  if (k == "image") return Source{Codec<std::string>::read(e.value, r)};
  if (k == "git") return Source{Codec<kyv_apps::app::git::GitSource>::read(e.value, r)};
  if (k == "database") return Source{Codec<kyv_apps::app::database::DatabaseSource>::read(e.value, r)};
  r.fail(e.key, message::unknown_variant(k, kinds), At::Start);
}

Node Codec<Source>::write(const Source& s) {
  Node n = Node::map();
  if (const auto* i = s.image()) n.add("image", Node::string(*i));
  else if (const auto* g = s.git()) n.add("git", Codec<kyv_apps::app::git::GitSource>::write(*g));
  else if (const auto* d = s.database()) n.add("database", Codec<kyv_apps::app::database::DatabaseSource>::write(*d));
  return n;
}

Json Codec<Source>::schema(Schema& s) {
  Json git = Codec<kyv_apps::app::git::GitSource>::schema(s);
  Json db = Codec<kyv_apps::app::database::DatabaseSource>::schema(s);
  return Json{{"description", "Where the image comes from: exactly one of image, git or database."},
              {"oneOf",
               {Json{{"type", "object"},
                     {"properties", {{"image", {{"type", "string"}}}}},
                     {"required", {"image"}},
                     {"additionalProperties", false}},
                Json{{"type", "object"}, {"properties", {{"git", git}}}, {"required", {"git"}}, {"additionalProperties", false}},
                Json{{"type", "object"},
                     {"properties", {{"database", db}}},
                     {"required", {"database"}},
                     {"additionalProperties", false}}}}};
}

}  // namespace kyv_core::record

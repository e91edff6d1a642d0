// The eight template tools: thin handlers over the catalogs and the
// template service. Who may call which is decided before a handler runs.
#include <fmt/format.h>

#include "kyv_apps/templates/catalog.h"
#include "kyv_core/error.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/record.h"
#include "kyv_daemon/templates.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::templates {

namespace {

namespace rec = kyv_core::record;
namespace mcp = kyv_server::server::mcp;
namespace catalog = kyv_apps::templates::catalog;
using kyv_core::error::Error;
using rec::field;

Json plain(const nlohmann::ordered_json& o) {
  return kyv_core::json_parse::parse(o.dump(-1, ' ', false, Json::error_handler_t::replace));
}

namespace list_args {
struct A {
  std::optional<std::string> query;
  std::optional<std::string> tag;
  std::optional<std::string> catalog;
  std::optional<std::string> org;
  static const rec::Table<A>& table() {
    static const rec::Table<A> t("A", {field("query", &A::query), field("tag", &A::tag),
                                      field("catalog", &A::catalog), field("org", &A::org)});
    return t;
  }
};
}  // namespace list_args

namespace get_args {
struct A {
  std::string template_ref;
  std::optional<std::string> org;
  static const rec::Table<A>& table() {
    static const rec::Table<A> t("A", {field("template", &A::template_ref).require(), field("org", &A::org)});
    return t;
  }
};
}  // namespace get_args

namespace add_args {
struct A {
  std::string name;
  std::string format;
  std::string location;
  std::optional<std::string> org;
  static const rec::Table<A>& table() {
    static const rec::Table<A> t("A", {field("name", &A::name).require(), field("format", &A::format).require(),
                                      field("location", &A::location).require(), field("org", &A::org)});
    return t;
  }
};
}  // namespace add_args

// The org a call acts in: a string `org` checked as an org name, else
// "default".
OrgId org_of(const Json& args) {
  if (args.is_object()) {
    auto it = args.find("org");
    if (it != args.end() && it->is_string()) return OrgId::parse(it->get<std::string>());
  }
  return OrgId::default_org();
}

std::string name_of(const Json& args) {
  if (args.is_object()) {
    auto it = args.find("name");
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  throw Error::invalid("name is required");
}

// The local user, superadmins and platform admins see the host's paths in
// catalog messages; everyone else sees them taken out.
bool sees_host_paths(const Caller& caller) {
  if (caller.get<Caller::Local>() || caller.get<Caller::Superadmin>()) return true;
  const auto* p = caller.get<Caller::Principal>();
  return p && p->principal && p->principal->platform_admin;
}

// Runs a handler, its error's message shown to the caller without host
// paths unless the caller may see them; the error keeps its code.
template <class F>
Json shielded(const Templates& service, const Caller& caller, F&& f) {
  if (sees_host_paths(caller)) return f();
  try {
    return f();
  } catch (const Error& e) {
    std::string shown = service.catalogs()->without_host_paths(e.message());
    if (shown == e.message()) throw;
    throw Error(kyv_core::error::Remote{e.code(), std::move(shown), nullptr});
  }
}

catalog::Format format_of(const std::string& word) {
  if (word == "native") return catalog::Format::Native;
  if (word == "dokploy") return catalog::Format::Dokploy;
  if (word == "coolify") return catalog::Format::Coolify;
  throw Error::invalid(
      fmt::format("bad arguments: unknown variant `{}`, expected one of `native`, `dokploy`, `coolify`", word));
}

Json config_json(const catalog::CatalogConfig& c) {
  return {{"name", c.name}, {"format", catalog::format_word(c.format)}, {"location", c.location}};
}

Json prop(std::string_view description) {
  return {{"type", "string"}, {"description", description}};
}
const Json kString = {{"type", "string"}};

}  // namespace

void register_tools(mcp::Registry& r, const Templates& service) {
  const Json read_open = {{"readOnlyHint", true}, {"openWorldHint", true}};
  const Json read_closed = {{"readOnlyHint", true}, {"openWorldHint", false}};
  const Json write_open = {{"destructiveHint", false}, {"openWorldHint", true}};
  const Json destructive = {{"destructiveHint", true}, {"openWorldHint", false}};
  auto add = [&](mcp::Tool t) {
    std::string name = t.name;
    std::size_t before = r.tools.size();
    r.register_tool(std::move(t));
    if (r.tools.size() == before) throw Error::invalid(fmt::format("tool {} was refused", name));
  };

  add(mcp::Tool::make(
          "template_list",
          "One-click apps: the built-in catalog and any a platform admin added (kyv's own format, or Dokploy's or "
          "Coolify's, translated). Each has a ref (catalog/id) for template_get and template_deploy. Filter with "
          "query (words in the name, description or tags), tag or catalog.",
          obj({{"query", kString}, {"tag", kString}, {"catalog", kString}}, {}),
          [service](Json a, const Caller& caller) -> Json {
            auto f = args<list_args::A>(std::move(a));
            auto listing = service.catalogs()->list();
            if (!sees_host_paths(caller)) {
              for (auto& e : listing.errors) e = service.catalogs()->without_host_paths(std::move(e));
            }
            Json templates = Json::array();
            for (const auto& s : listing.summaries) {
              if (f.catalog && s.catalog != *f.catalog) continue;
              if (!s.matches(f.query.value_or(""), f.tag)) continue;
              templates.push_back(plain(catalog::to_json(s)));
            }
            return {{"errors", listing.errors}, {"templates", std::move(templates)}};
          })
          .with_title("List templates")
          .with_annotations(read_open));

  add(mcp::Tool::make(
          "template_get",
          "A template's metadata, its variables (what template_deploy takes in values: type, default, required, "
          "generated, secret), the apps it creates, notes, and for a Dokploy or Coolify template how its translation "
          "went (compatibility: clean, notes, or refused with reasons).",
          obj({{"template", prop("catalog/id, or a bare id.")}}, {"template"}),
          [service](Json a, const Caller& caller) -> Json {
            auto f = args<get_args::A>(std::move(a));
            return shielded(service, caller, [&] { return service.describe(f.template_ref); });
          })
          .with_title("Get a template")
          .with_annotations(read_open));

  Json values = {{"type", "object"},
                 {"additionalProperties", kString},
                 {"description", "Variable values; generated ones may be left out."}};
  add(mcp::Tool::make(
          "template_deploy",
          "Deploy a template into a project environment as apps (made if missing): <name>-<app> per app (the main "
          "app just <name>), generated passwords and keys stored as org secrets tpl.<name>.<var>, then each app "
          "deployed in dependency order. dry_run=true returns the plan (apps, secrets by name, variables, URLs, "
          "notes) and changes nothing. Returns at once unless wait=true, with the first app's queued deployment as "
          "first_deployment {app, id} so its log can be followed from the first line.",
          obj({{"template", prop("catalog/id, or a bare id.")},
               {"project", kString},
               {"environment", prop("Default production.")},
               {"name", prop("The instance name: names the apps and secrets. Default: the template id.")},
               {"values", values},
               {"dry_run", {{"type", "boolean"}}},
               {"wait", {{"type", "boolean"}, {"description", "Return when every app has deployed (or one failed)."}}},
               {"timeout", prop("How long each app's deploy may take with wait (default 30m).")}},
              {"template", "project"}),
          [service](Json a, const Caller& caller) -> Json {
            OrgId org = org_of(a);
            DeployArgs d;
            try {
              d = DeployArgs::read(a);
            } catch (const Error& e) {
              throw Error::invalid("bad arguments: " + e.message());
            }
            return shielded(service, caller, [&] { return service.deploy(org, d, caller); });
          })
          .with_title("Deploy a template")
          .with_annotations(write_open));

  add(mcp::Tool::make("template_instance_list",
                      "The template instances in an org: template, project, environment, apps, secrets (names), "
                      "non-secret variable values and URLs.",
                      obj(Json::object(), {}),
                      [service](Json a, const Caller&) -> Json {
                        OrgId org = org_of(a);
                        Json list = Json::array();
                        for (const auto& i : service.instances(org)) list.push_back(plain(kyv_apps::templates::to_json(i)));
                        return {{"instances", std::move(list)}};
                      })
          .with_title("List deployed templates")
          .with_annotations(read_closed));

  add(mcp::Tool::make("template_instance_delete",
                      "Delete a template instance: its apps (their named volumes are kept), the secrets it made "
                      "(tpl.<name>.*) and its record.",
                      obj({{"name", kString}}, {"name"}),
                      [service](Json a, const Caller&) -> Json {
                        OrgId org = org_of(a);
                        return service.remove(org, name_of(a));
                      })
          .with_title("Delete a deployed template")
          .with_annotations(destructive));

  add(mcp::Tool::make("template_catalog_list",
                      "The catalogs added to the built-in one: name, format (native, dokploy or coolify) and location "
                      "(a host directory or an https URL).",
                      obj(Json::object(), {}),
                      [service](Json, const Caller&) -> Json {
                        Json list = Json::array();
                        for (const auto& c : service.catalogs()->configs()) list.push_back(config_json(c));
                        return {{"builtin", "builtin"}, {"catalogs", std::move(list)}};
                      })
          .with_title("List template catalogs")
          .with_annotations(read_closed));

  add(mcp::Tool::make(
          "template_catalog_add",
          fmt::format("Platform admins: add (or replace) a catalog every org can deploy from. format native (kyv "
                      "templates: a directory of *.yaml, or an https URL of a {{templates: [...]}} document) dokploy "
                      "(a checkout of Dokploy/templates, or {}) or coolify (a checkout of coollabsio/coolify, or its "
                      "raw files at {}). Its templates are third-party content: Dokploy's and Coolify's are "
                      "translated strictly and refused when they need what kyv does not allow.",
                      KYV_DOKPLOY_TEMPLATES_URL, KYV_COOLIFY_RAW_URL),
          obj({{"name", kString},
               {"format", {{"type", "string"}, {"enum", {"native", "dokploy", "coolify"}}}},
               {"location", kString}},
              {"name", "format", "location"}),
          [service](Json a, const Caller&) -> Json {
            auto f = args<add_args::A>(std::move(a));
            catalog::CatalogConfig c{f.name, format_of(f.format), f.location};
            service.catalogs()->add(c);
            return {{"catalog", config_json(c)}};
          })
          .with_title("Add a template catalog")
          .with_annotations(write_open));

  add(mcp::Tool::make("template_catalog_remove",
                      "Platform admins: remove an added catalog. Instances deployed from it keep running.",
                      obj({{"name", kString}}, {"name"}),
                      [service](Json a, const Caller&) -> Json {
                        service.catalogs()->remove(name_of(a));
                        return {{"ok", true}};
                      })
          .with_title("Remove a template catalog")
          .with_annotations(destructive));
}

}  // namespace kyv_daemon::daemon::templates

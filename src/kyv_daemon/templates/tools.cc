// The eight template tools: thin handlers over the catalogs and the
// template service. Who may call which is decided before a handler runs.
#include <fmt/format.h>

#include "kyv_apps/templates/catalog.h"
#include "kyv_core/error.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/record.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/templates.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::templates {

namespace {

namespace rec = kyv_core::record;
namespace mcp = kyv_server::server::mcp;
namespace catalog = kyv_apps::templates::catalog;
using kyv_core::error::Error;
using rec::field;

// Goes through text: the ordered object is dumped without indentation and parsed again as the Json
// type the handlers return. The replace handler swaps bytes that are not valid UTF-8 for the
// replacement character; with the default handler, dump would throw and one bad description would
// fail a whole listing.
Json plain(const nlohmann::ordered_json& o) {
  return kyv_core::json_parse::parse(o.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The local user, superadmins and platform admins see the host's paths in
// catalog messages; everyone else sees them taken out.
bool sees_host_paths(const Caller& caller) {
  // Each get answers with a pointer that is null when the caller is of another kind, so the tests
  // can run in any order.
  if (caller.get<Caller::Local>() || caller.get<Caller::Superadmin>()) return true;
  const auto* p = caller.get<Caller::Principal>();
  // Both pointers are checked before the flag is read. A caller that is none of the three kinds,
  // or whose principal is null, ends up false and gets the redacted text.
  return p && p->principal && p->principal->platform_admin;
}

// Runs a handler, its error's message shown to the caller without host
// paths unless the caller may see them; the error keeps its code.
template <class F>
Json shielded(const Templates& service, const Caller& caller, F&& f) {
  // Callers who may see paths run the handler outside the try, so their errors arrive untouched.
  // Since f runs before shielded returns on either path, handlers can pass lambdas that capture by
  // reference.
  if (sees_host_paths(caller)) return f();
  try {
    return f();
  } catch (const Error& e) {
    // Only Error is caught here; an exception of another type passes through with its message as
    // it was.
    std::string shown = service.catalogs()->without_host_paths(e.message());
    // With nothing taken out, the original exception is rethrown, keeping everything it carries
    // and not just its code and message.
    if (shown == e.message()) throw;
    throw Error(kyv_core::error::Remote{e.code(), std::move(shown), nullptr});
  }
}

// Any word other than the two tested becomes Native, with no error. This relies on read_format
// having already refused unknown words, so a format added there but not here would be stored as
// Native.
catalog::Format format_of(const std::string& word) {
  if (word == "dokploy") return catalog::Format::Dokploy;
  if (word == "coolify") return catalog::Format::Coolify;
  return catalog::Format::Native;
}

// Shared by the catalog list and the reply to an add, so both show a catalog in the same shape.
Json config_json(const catalog::CatalogConfig& c) {
  return {{"name", c.name}, {"format", catalog::format_word(c.format)}, {"location", c.location}};
}

}  // namespace

namespace {
constexpr const char* kTemplateRef = "catalog/id, or a bare id.";
// The words read_format accepts and names in its error. The same three stand in the words list of
// CatalogAddArgs and are mapped by format_of, so a change here has to be made in those places too.
const std::vector<std::string_view> kFormats = {"native", "dokploy", "coolify"};

// A catalog format word.
std::string read_format(const rec::Node& n, rec::Reader& r) {
  std::string word = rec::Codec<std::string>::read(n, r);
  for (auto f : kFormats) {
    if (f == word) return word;
  }
  // No return follows, so this counts on fail never coming back. The match above is exact:
  // "Dokploy" with a capital ends here.
  r.fail(n, rec::message::unknown_variant(word, kFormats));
}

// Variable values: text, or a number or boolean taken as its JSON text.
std::map<std::string, std::string> read_values(const rec::Node& n, rec::Reader& r) {
  std::map<std::string, std::string> out;
  // Must come before the map check: a node the reader takes as empty gives no values instead of a
  // type error.
  if (r.reads_as_empty(n)) return out;
  if (!n.is_map()) r.invalid_type(n, "a map");
  for (const auto& e : n.entries) {
    const std::string& k = r.key_text(e.key, "a string");
    // The value is turned into JSON first so its type can be tested: the text "8080" is stored
    // without quotes, the number 8080 becomes "8080" and true becomes "true".
    const Json v = rec::json::to_value(e.value);
    if (v.is_string()) {
      out[k] = v.get<std::string>();
    } else if (v.is_number() || v.is_boolean()) {
      out[k] = v.dump();
    } else {
      // Null, lists and maps end here. The error is placed on the value, not the whole map, and
      // names its key, as in "PORT: a string".
      r.fail(e.value, fmt::format("{}: a string", k));
    }
  }
  return out;
}
}  // namespace

// Like the other tables below, it is built on the first call and kept for the life of the process,
// so the returned reference stays valid.
const rec::Table<TemplateListArgs>& TemplateListArgs::table() {
  static const rec::Table<TemplateListArgs> t(
      "TemplateListArgs", {field("query", &TemplateListArgs::query).describe("Words to find in the name, description or tags."),
                           field("tag", &TemplateListArgs::tag).describe("Only the templates with this tag."),
                           field("catalog", &TemplateListArgs::catalog).describe("Only this catalog's templates (builtin, or an added one's name)."), field("org", &TemplateListArgs::org)});
  return t;
}

const rec::Table<TemplateGetArgs>& TemplateGetArgs::table() {
  static const rec::Table<TemplateGetArgs> t(
      "TemplateGetArgs", {field("template", &TemplateGetArgs::template_ref).require().describe(kTemplateRef),
                          field("org", &TemplateGetArgs::org)});
  return t;
}

// The values field is given read_values as its reader, which is what lets callers send bare
// numbers and booleans.
const rec::Table<DeployArgs>& DeployArgs::table() {
  static const rec::Table<DeployArgs> t(
      "DeployArgs",
      {field("template", &DeployArgs::template_ref).require().describe(kTemplateRef),
       field("project", &DeployArgs::project).require().describe("The project the apps go in (made if missing)."),
       field("environment", &DeployArgs::environment).describe("Default production."),
       field("name", &DeployArgs::name)
           .describe("The instance name: names the apps and secrets. Default: the template id."),
       field("values", &DeployArgs::values, &read_values)
           .describe("Variable values; generated ones may be left out."),
       field("dry_run", &DeployArgs::dry_run).describe("Return the plan and change nothing (default false)."),
       field("wait", &DeployArgs::wait).describe("Return when every app has deployed (or one failed)."),
       field("timeout", &DeployArgs::timeout).describe("How long each app's deploy may take with wait (default 30m)."),
       field("org", &DeployArgs::org)});
  return t;
}

const rec::Table<CatalogAddArgs>& CatalogAddArgs::table() {
  static const rec::Table<CatalogAddArgs> t(
      "CatalogAddArgs",
      {field("name", &CatalogAddArgs::name).require().nonempty().describe("The catalog's name, the first part of its templates' refs."),
       field("format", &CatalogAddArgs::format, &read_format)
           .require()
           .words({"native", "dokploy", "coolify"})
           .describe("How its templates are written: kyv's own, Dokploy's or Coolify's."),
       field("location", &CatalogAddArgs::location)
           .require()
           .describe("A directory on this host or an https URL."), field("org", &CatalogAddArgs::org)});
  return t;
}

// Each handler that needs the service captures its own copy of it, so the reference passed in need
// not outlive this call.
void register_tools(mcp::Registry& r, const Templates& service) {
  add_tool(r, kTemplateList,
           {"List templates",
            "One-click apps: the built-in catalog and any a platform admin added (kyv's own format, or Dokploy's or "
            "Coolify's, translated). Each has a ref (catalog/id) for template_get and template_deploy. Filter with "
            "query (words in the name, description or tags), tag or catalog.",
            Hints::read().open()},
           [service](TemplateListArgs f, const Caller& caller) -> Json {
             auto listing = service.catalogs()->list();
             if (!sees_host_paths(caller)) {
               // These errors are data in the listing, not exceptions, so shielded would not reach
               // them; each is cleaned here in place.
               for (auto& e : listing.errors) e = service.catalogs()->without_host_paths(std::move(e));
             }
             Json templates = Json::array();
             for (const auto& s : listing.summaries) {
               if (f.catalog && s.catalog != *f.catalog) continue;
               // A missing query is passed as empty text, while a missing tag stays an empty
               // optional. A template has to pass the catalog, query and tag filters together.
               if (!s.matches(f.query.value_or(""), f.tag)) continue;
               templates.push_back(plain(catalog::to_json(s)));
             }
             // The filters apply to templates only: with catalog set, the errors of the other
             // catalogs are still returned.
             return {{"errors", listing.errors}, {"templates", std::move(templates)}};
           });

  add_tool(r, kTemplateGet,
           {"Get a template",
            "A template's metadata, its variables (what template_deploy takes in values: type, default, required, "
            "generated, secret), the apps it creates, notes, and for a Dokploy or Coolify template how its "
            "translation went (compatibility: clean, notes, or refused with reasons).",
            Hints::read().open()},
           [service](TemplateGetArgs f, const Caller& caller) -> Json {
             return shielded(service, caller, [&] { return service.describe(f.template_ref); });
           });

  add_tool(r, kTemplateDeploy,
           {"Deploy a template",
            "Deploy a template into a project environment as apps (made if missing): <name>-<app> per app (the main "
            "app just <name>), generated passwords and keys stored as org secrets tpl.<name>.<var>, then each app "
            "deployed in dependency order. dry_run=true returns the plan (apps, secrets by name, variables, URLs, "
            "notes) and changes nothing. Returns at once unless wait=true, with the first app's queued deployment as "
            "first_deployment {app, id} so its log can be followed from the first line.",
            Hints::write().open()},
           [service](DeployArgs d, const Caller& caller) -> Json {
             // Worked out before shielded is entered, so an error about the org argument reaches
             // the caller unchanged.
             const OrgId org = arg_org(d.org);
             return shielded(service, caller, [&] { return service.deploy(org, d, caller); });
           });

  add_tool(r, kTemplateInstanceList,
           {"List deployed templates",
            "The template instances in an org: template, project, environment, apps, secrets (names), non-secret "
            "variable values and URLs.",
            Hints::read()},
           [service](OrgArgs a, const Caller&) -> Json {
             Json list = Json::array();
             for (const auto& i : service.instances(arg_org(a.org))) list.push_back(plain(kyv_apps::templates::to_json(i)));
             return {{"instances", std::move(list)}};
           });

  add_tool(r, kTemplateInstanceDelete,
           {"Delete a deployed template",
            "Delete a template instance: its apps (their named volumes are kept), the secrets it made (tpl.<name>.*) "
            "and its record.",
            Hints::destructive()},
           [service](InstanceNamed a, const Caller&) -> Json { return service.remove(arg_org(a.org), a.name); });

  add_tool(r, kTemplateCatalogList,
           {"List template catalogs",
            "The catalogs added to the built-in one: name, format (native, dokploy or coolify) and location (a host "
            "directory or an https URL).",
            Hints::read()},
           [service](OrgArgs, const Caller&) -> Json {
             Json list = Json::array();
             for (const auto& c : service.catalogs()->configs()) list.push_back(config_json(c));
             return {{"builtin", "builtin"}, {"catalogs", std::move(list)}};
           });

  // Formatted once, at the first registration. Doubled braces print as single ones, and the two
  // empty pairs take the Dokploy and Coolify addresses in that order, so rewording must keep that
  // order.
  static const std::string kCatalogAdd = fmt::format(
      "Platform admins: add (or replace) a catalog every org can deploy from. format native (kyv templates: a "
      "directory of *.yaml, or an https URL of a {{templates: [...]}} document) dokploy (a checkout of "
      "Dokploy/templates, or {}) or coolify (a checkout of coollabsio/coolify, or its raw files at {}). Its templates "
      "are third-party content: Dokploy's and Coolify's are translated strictly and refused when they need what kyv "
      "does not allow.",
      KYV_DOKPLOY_TEMPLATES_URL, KYV_COOLIFY_RAW_URL);
  add_tool(r, kTemplateCatalogAdd, {"Add a template catalog", kCatalogAdd, Hints::write().open()},
           [service](CatalogAddArgs f, const Caller&) -> Json {
             catalog::CatalogConfig c{f.name, format_of(f.format), f.location};
             service.catalogs()->add(c);
             // The reply is built from the request's own values, not read back from the catalogs.
             return {{"catalog", config_json(c)}};
           });

  add_tool(r, kTemplateCatalogRemove,
           {"Remove a template catalog",
            "Platform admins: remove an added catalog. Instances deployed from it keep running.", Hints::destructive()},
           [service](CatalogNamed a, const Caller&) -> Json {
             // The reply is a constant, so a failed removal can reach the caller only as an
             // exception thrown here.
             service.catalogs()->remove(a.name);
             return {{"ok", true}};
           });
}

}  // namespace kyv_daemon::daemon::templates

// database_create, database_list and database_get: a managed database is an
// app whose source is an engine; these tools shape database arguments into
// an app specification and show its connection details.
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_apps/app/database.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/secrets.h"
#include "kyv_core/text.h"
#include "kyv_daemon/app_tools.h"
#include "kyv_daemon/data.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::data {

namespace mcp = kyv_server::server::mcp;
namespace rec = kyv_core::record;
namespace database = kyv_apps::app::database;
using kyv_core::error::Error;
using nlohmann::json;

namespace {

struct GetArgs {
  std::string name;
  bool reveal = false;
  std::optional<std::string> org;
  static const rec::Table<GetArgs>& table() {
    static const rec::Table<GetArgs> t("GetArgs", {rec::field("name", &GetArgs::name).require(),
                                                   rec::field("reveal", &GetArgs::reveal),
                                                   rec::field("org", &GetArgs::org)});
    return t;
  }
};

json str() { return {{"type", "string"}}; }
json str(const char* d) { return {{"type", "string"}, {"description", d}}; }

std::string stack_of(const kyv_apps::app::AppSpec& spec) {
  try {
    return kyv_apps::app::stack_name(spec.project, spec.environment);
  } catch (const Error&) {
    return {};
  }
}

// The port of "[IP:]PORT": digits, one leading plus allowed, at most 65535.
bool port_ok(std::string_view p) {
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty() || p.size() > 5) return false;
  for (char c : p)
    if (c < '0' || c > '9') return false;
  unsigned v = 0;
  std::from_chars(p.data(), p.data() + p.size(), v);
  return v <= 65535;
}

kyv_apps::app::AppSpec read_spec(const json& value) {
  try {
    return kyv_apps::app::AppSpec::from_value(value);
  } catch (const Error& e) {
    if (const auto* j = e.get<kyv_core::error::Json>()) throw Error::invalid("bad arguments: " + j->error.description);
    throw Error::invalid("bad arguments: " + e.message());
  }
}

}  // namespace

json database_json(const OrgId& org, const kyv_apps::app::App& app, const std::optional<std::string>& password) {
  json view = apps::app_json(org, app);
  const auto* db = app.spec.source.database();
  if (!db) return view;
  database::DatabaseSource src = *db;
  src.normalize(app.spec.name);
  const std::string name = app.spec.name;
  const std::string fqdn = fmt::format("{}.{}.{}.kyv", name, stack_of(app.spec), org.str());
  // The URL with the password's place holding its secret reference.
  const std::string marker = "KYVPASSWORDREF";
  std::string url = database::url(src, marker, fqdn);
  if (auto at = url.find(marker); at != std::string::npos)
    url.replace(at, marker.size(), fmt::format("${{{{secret.{}}}}}", database::password_secret(name)));
  json c = json::object();
  c["engine"] = std::string(src.engine.name());
  c["version"] = src.version.empty() ? std::string(src.engine.default_version()) : src.version;
  c["image"] = src.image();
  c["host"] = name;
  c["fqdn"] = fqdn;
  c["port"] = src.engine.port();
  c["user"] = src.user ? json(*src.user) : json(nullptr);
  c["database"] = src.engine.has_names() ? json(src.database_name(name)) : json(nullptr);
  c["password"] = {{"secret", database::password_secret(name)}};
  c["url"] = url;
  c["url_secret"] = database::url_secret(name);
  json more = json::array();
  for (const auto& [secret, query] : src.urls) more.push_back(secret);
  c["url_secrets"] = more;
  if (password) {
    c["password_value"] = *password;
    c["url_value"] = database::url(src, *password, fqdn);
  }
  view["connection"] = c;
  return view;
}

void database_tools(Registry& r, const Ctx& ctx, const Ann& ann) {
  const auto apps = ctx.apps;
  const auto policy = ctx.policy;
  json props = {
      {"name", str()},
      {"project", str()},
      {"environment", str("Default production.")},
      {"engine", {{"type", "string"}, {"enum", {"postgres", "mysql", "mariadb", "mongodb", "redis"}}}},
      {"version", str("Image tag (default: 17, 8.4, 11.4, 8.0, 7.4).")},
      {"database", str("Database created on first start (default: the name with - as _). Not Redis.")},
      {"user", str("User created on first start (default: as database). Not Redis.")},
      {"urls",
       {{"type", "object"},
        {"additionalProperties", {{"type", "string"}}},
        {"description",
         "More secrets kyv keeps holding the internal URL, each with a query string for a driver's options "
         "({\"dsn.main-db.web\": \"sslmode=disable\"}, \"\" for none). Written at deploy and again whenever the "
         "password changes, so no app holds a stale copy of it."}}},
      {"publish", str("Publish the port on the host: [IP:]PORT (default address 127.0.0.1). Off by default.")},
      {"env", {{"description", "Extra environment (.env text or a map), e.g. POSTGRES_INITDB_ARGS."}}},
      {"resources", kyv_apps::app::resources_schema()},
      {"deploy", {{"type", "boolean"}, {"description", "Deploy right away (default true)."}}},
      {"wait", {{"type", "boolean"}, {"description", "Wait until it is up (default false)."}}},
  };
  r.register_tool(
      mcp::Tool::make(
          "database_create",
          "Create a managed database in a project's environment: Postgres, MySQL, MariaDB, MongoDB or Redis from the "
          "engine's official image at `version`, its data on a named volume, one replica rolled out stop-first, with "
          "a health check. Credentials are generated and kept as org secrets: db.<name>.password, "
          "db.<name>.root-password for MySQL and MariaDB, and db.<name>.url, the internal connection URL for apps "
          "(use DATABASE_URL=${{secret.db.<name>.url}}); `urls` keeps more such secrets with driver options. Other "
          "apps reach it at <name>.<project>-<env>. It is not published outside the org unless `publish` is set. A "
          "database is an app: deploy, update, roll back and delete it with the app_* tools.",
          obj(props, {"name", "project", "engine"}),
          [apps, policy](json args, const Caller& caller) {
            const OrgId org = org_of(args);
            json opts = take(args, {"org", "engine", "version", "database", "user", "urls", "publish", "deploy", "wait"});
            const std::string engine_text = opts.contains("engine") && opts["engine"].is_string()
                                                ? opts["engine"].get<std::string>()
                                                : std::string();
            const database::Engine engine = database::Engine::parse(engine_text);
            json source = {{"engine", std::string(engine.name())}};
            for (const char* k : {"version", "database", "user", "urls"})
              if (opts.contains(k)) source[k] = opts[k];
            if (!args.is_object()) args = json::object();
            args["source"] = {{"database", source}};
            if (opts.contains("publish") && opts["publish"].is_string()) {
              const std::string publish = opts["publish"].get<std::string>();
              std::string address = "127.0.0.1";
              std::string port = publish;
              if (auto colon = publish.rfind(':'); colon != std::string::npos) {
                address = publish.substr(0, colon);
                port = publish.substr(colon + 1);
              }
              if (!port_ok(port)) throw Error::invalid(fmt::format("publish {}: [IP:]PORT", json(publish).dump()));
              args["ports"] = json::array({fmt::format("{}:{}:{}", address, port, engine.port())});
            }
            auto spec = read_spec(args);
            auto [app, secret] = apps.create(org, std::move(spec), apps::caller_check(policy, caller));
            (void)secret;
            json out = {{"database", database_json(org, app, std::nullopt)}};
            if (opts.contains("deploy") && opts["deploy"].is_boolean() && !opts["deploy"].get<bool>()) return out;
            auto dep = apps.enqueue(org, app.spec.name, apps::trigger_of(caller), caller_name(caller), std::nullopt,
                                    std::nullopt);
            if (opts.contains("wait") && opts["wait"].is_boolean() && opts["wait"].get<bool>())
              dep = apps.wait(org, app.spec.name, dep.id, std::chrono::seconds(900));
            out["deployment"] = dep.summary();
            return out;
          })
          .with_title("Create a database")
          .with_annotations(ann.write));

  r.register_tool(mcp::Tool::make("database_list",
                                  "An org's databases (apps with a database source), each with its engine, version, "
                                  "stack and connection details (password as a secret reference).",
                                  obj({{"project", str()}}, {}),
                                  [apps](json args, const Caller&) {
                                    const OrgId org = org_of(args);
                                    std::optional<std::string> project;
                                    if (args.is_object() && args.contains("project") && args["project"].is_string())
                                      project = args["project"].get<std::string>();
                                    json list = json::array();
                                    for (const auto& app : apps.list(org)) {
                                      if (!app.spec.source.database()) continue;
                                      if (project && app.spec.project != *project) continue;
                                      list.push_back(database_json(org, app, std::nullopt));
                                    }
                                    return json{{"databases", list}};
                                  })
                      .with_title("List databases")
                      .with_annotations(ann.read_only));

  r.register_tool(
      mcp::Tool::make(
          "database_get",
          "A database's settings and connection details: host (service name), port, user, database, the password "
          "as a reference to its org secret, and a URL with that reference. `reveal: true` adds the password and "
          "URL values (org members may read org secrets).",
          obj({{"name", str()}, {"reveal", {{"type", "boolean"}}}}, {"name"}),
          [apps](json args, const Caller&) {
            const OrgId org = org_of(args);
            auto a = daemon::args<GetArgs>(args);
            auto app = apps.get(org, a.name);
            if (!app.spec.source.database()) throw Error::invalid(fmt::format("app {} is not a database", a.name));
            std::optional<std::string> password;
            if (a.reveal) {
              auto s = apps.inner()->secrets->get(org.str(), database::password_secret(a.name));
              password = std::string(kyv_core::flex::trim_white(kyv_core::text::lossy_utf8(s.value)));
            }
            return database_json(org, app, password);
          })
          .with_title("Get a database")
          .with_annotations({{"kyvSecretReadArg", "reveal"}, {"openWorldHint", false}, {"readOnlyHint", true}}));
}

}  // namespace kyv_daemon::daemon::data

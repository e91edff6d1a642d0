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
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/data.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::data {

namespace mcp = kyv_server::server::mcp;
namespace rec = kyv_core::record;
namespace database = kyv_apps::app::database;
using kyv_core::error::Error;
using nlohmann::json;

namespace {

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

kyv_apps::app::App database_app(const kyv_apps::apps::Apps& apps, const OrgId& org, const std::string& name) {
  kyv_apps::app::App app;
  try {
    app = apps.get(org, name);
  } catch (const Error& e) {
    if (!e.is_not_found()) throw;
    throw Error::not_found(fmt::format("database {} in org {}", name, org.str()));
  }
  if (!app.spec.source.database()) throw Error::invalid(fmt::format("app {} is not a database", name));
  return app;
}

void database_tools(Registry& r, const Ctx& ctx) {
  const auto apps = ctx.apps;
  const auto policy = ctx.policy;
  add_tool(
      r, kDatabaseCreate,
      {"Create a database",
       "Create a managed database in a project's environment: Postgres, MySQL, MariaDB, MongoDB or Redis from the "
       "engine's official image at `version`, its data on a named volume, one replica rolled out stop-first, with a "
       "health check. Credentials are generated and kept as org secrets: db.<name>.password, db.<name>.root-password "
       "for MySQL and MariaDB, and db.<name>.url, the internal connection URL for apps (use "
       "DATABASE_URL=${{secret.db.<name>.url}}); `urls` keeps more such secrets with driver options. Other apps reach "
       "it at <name>.<project>-<env>. It is not published outside the org unless `publish` is set. A database is an "
       "app: deploy, update, roll back and delete it with the app_* tools.",
       Hints::write()},
      [apps, policy](DatabaseCreateArgs in, const Caller& caller) {
        const OrgId org = arg_org(in.org);
        in.source.engine = database::Engine::parse(in.engine);
        if (in.publish) {
          const std::string& publish = *in.publish;
          std::string address = "127.0.0.1";
          std::string port = publish;
          if (auto colon = publish.rfind(':'); colon != std::string::npos) {
            address = publish.substr(0, colon);
            port = publish.substr(colon + 1);
          }
          if (!port_ok(port)) throw Error::invalid(fmt::format("publish {}: [IP:]PORT", json(publish).dump()));
          in.spec.ports = {fmt::format("{}:{}:{}", address, port, in.source.engine.port())};
        }
        in.spec.source = kyv_apps::app::Source{std::move(in.source)};
        auto [app, secret] = apps.create(org, std::move(in.spec), apps::caller_check(policy, caller));
        (void)secret;
        json out = {{"database", database_json(org, app, std::nullopt)}};
        if (!in.deploy) return out;
        auto dep = apps.enqueue(org, app.spec.name, apps::trigger_of(caller), caller_name(caller), std::nullopt,
                                std::nullopt);
        if (in.wait) dep = apps.wait(org, app.spec.name, dep.id, std::chrono::seconds(900));
        out["deployment"] = dep.summary();
        return out;
      });

  add_tool(r, kDatabaseList,
           {"List databases",
            "An org's databases (apps with a database source), each with its engine, version, stack and connection "
            "details (password as a secret reference).",
            Hints::read()},
           [apps](DatabaseListArgs in, const Caller&) {
             const OrgId org = arg_org(in.org);
             json list = json::array();
             for (const auto& app : apps.list(org)) {
               if (!app.spec.source.database()) continue;
               if (in.project && app.spec.project != *in.project) continue;
               list.push_back(database_json(org, app, std::nullopt));
             }
             return json{{"databases", list}};
           });

  add_tool(r, kDatabaseGet,
           {"Get a database",
            "A database's settings and connection details: host (service name), port, user, database, the password "
            "as a reference to its org secret, and a URL with that reference. `reveal: true` adds the password and "
            "URL values (org members may read org secrets).",
            Hints::read().reveals_with("reveal")},
           [apps](DatabaseGetArgs in, const Caller&) {
             const OrgId org = arg_org(in.org);
             auto app = database_app(apps, org, in.name);
             std::optional<std::string> password;
             if (in.reveal) {
               auto s = apps.inner()->secrets->get(org.str(), database::password_secret(in.name));
               password = std::string(kyv_core::flex::trim_white(kyv_core::text::lossy_utf8(s.value)));
             }
             return database_json(org, app, password);
           });
}

}  // namespace kyv_daemon::daemon::data

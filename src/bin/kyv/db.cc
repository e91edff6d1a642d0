#include "kyv/db.h"

#include <cstdio>

#include <fmt/format.h>

#include "kyv/cli.h"
#include "kyv/data.h"
#include "kyv/output.h"
#include "kyv_core/error.h"
#include "kyv_daemon/app_args.h"

namespace kyv::data {

using args::Arg;
using args::Command;
using nlohmann::json;

std::string connection_text(const json& c) {
  auto v = [&](const char* key) { return s(member(c, key)); };
  std::string out;
  out += fmt::format("engine:    {} {}\n", v("engine"), v("version"));
  out += fmt::format("host:      {}  ({})\n", v("host"), v("fqdn"));
  out += fmt::format("port:      {}\n", member(c, "port").dump());
  if (!member(c, "user").is_null()) {
    out += fmt::format("user:      {}\n", v("user"));
    out += fmt::format("database:  {}\n", v("database"));
  }
  if (member(c, "password_value").is_string()) {
    out += fmt::format("password:  {}\n", v("password_value"));
  } else {
    const std::string secret = s(member(member(c, "password"), "secret"));
    out += fmt::format("password:  secret {} (kyv secret get {} / --show-password)\n", secret, secret);
  }
  std::string url = v("url_value");
  out += fmt::format("url:       {}\n", url.empty() ? v("url") : url);
  out += fmt::format("for apps:  DATABASE_URL=${{{{secret.{}}}}}\n", v("url_secret"));
  if (const json& ext = member(c, "external"); ext.is_array()) {
    for (const auto& e : ext) out += fmt::format("published: {}\n", s(e));
  }
  out += fmt::format("volume:    {}\n", v("volume"));
  // Every value came from the daemon: one line each, nothing that moves the cursor.
  return clean_lines(out);
}

void print_connection(const json& connection) {
  const std::string text = connection_text(connection);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

int follow_deploy(const std::optional<std::string>& org, const std::string& name, std::uint64_t deployment,
                  const apps::Call& call, kyv_core::clock::Clock& clock) {
  return apps::follow(org, name, deployment, call, clock);
}

json non_null(const std::optional<json>& args) {
  json out = json::object();
  if (!args || !args->is_object()) return out;
  for (const auto& [k, v] : args->items()) {
    if (!v.is_null()) out[k] = v;
  }
  return out;
}

namespace db {

namespace {

}  // namespace

Command db_command() {
  Command c("db",
            "Databases: Postgres, MySQL, MariaDB, MongoDB, Redis as apps with generated credentials "
            "(docs/guides/databases.md)");
  c.subcommand_required();
  c.subcommand(Command("create", "Create (and deploy) a database in a project's environment")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::option("project").required())
                   .arg(Arg::option("environment"))
                   .arg(Arg::option("engine").required().help(
                       "postgres, mysql, mariadb, mongodb or redis, with an optional image tag: postgres:16 (default "
                       "per engine: 17, 8.4, 11.4, 8.0, 7.4)"))
                   .arg(Arg::option("database").help("The database created on first start"))
                   .arg(Arg::option("user"))
                   .arg(Arg::option("publish").help("Publish the port on the host: [IP:]PORT (default 127.0.0.1)"))
                   .arg(Arg::option("urls").long_name("url").value_name("SECRET[?QUERY]").list().help(
                       "Another secret kyv keeps holding the internal URL, with an optional query string for driver "
                       "options: `dsn.main-db.web?sslmode=disable`. Repeatable"))
                   .arg(Arg::option("cpus").help("CPUs, e.g. 2"))
                   .arg(Arg::option("memory").help("Memory: 512m, 2g, 2GiB"))
                   .arg(Arg::flag("no_deploy").long_name("no-deploy").help("Create without deploying")));
  c.subcommand(Command("ls", "List databases").hidden_alias("list").arg(Arg::option("project")).arg(Arg::flag("json")));
  c.subcommand(Command("show", "Connection details (the password as a secret reference)")
                   .hidden_alias("get")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::flag("show_password").long_name("show-password").help("Print the password and URL values too"))
                   .arg(Arg::flag("json")));
  c.subcommand(Command("rm", "Delete a database (its volume and credentials are kept)")
                   .hidden_alias("remove")
                   .arg(Arg::positional("name").required()));
  return c;
}

DbCmd read(const args::Matches& top) {
  const auto [s, m] = subcommand(top);
  if (s == "create") {
    return DbCreate{required_value(m, "name"), required_value(m, "project"), m.get("environment"), required_value(m, "engine"),
                    m.get("database"), m.get("user"),      m.get("publish"),     m.list("urls"),
                    m.get("cpus"),     m.get("memory"),    m.flag("no_deploy")};
  }
  if (s == "ls") return DbLs{m.get("project"), m.flag("json")};
  if (s == "show") return DbShow{required_value(m, "name"), m.flag("show_password"), m.flag("json")};
  if (s == "rm") return DbRm{required_value(m, "name")};
  throw args::usage_error(Cli::command(), args::ErrorKind::InvalidSubcommand,
                          fmt::format("the subcommand '{}' wasn't recognized", s));
}

json url_map(const std::vector<std::string>& urls) {
  json out = json::object();
  for (const auto& u : urls) {
    auto q = u.find('?');
    if (q == std::string::npos) {
      out[u] = "";
    } else {
      out[u.substr(0, q)] = u.substr(q + 1);
    }
  }
  return out;
}

json create_args(const DbCreate& c) {
  json args = {{"name", c.name}, {"project", c.project}, {"deploy", !c.no_deploy}};
  if (auto colon = c.engine.find(':'); colon != std::string::npos) {
    args["engine"] = c.engine.substr(0, colon);
    args["version"] = c.engine.substr(colon + 1);
  } else {
    args["engine"] = c.engine;
  }
  if (c.environment) args["environment"] = *c.environment;
  if (c.database) args["database"] = *c.database;
  if (c.user) args["user"] = *c.user;
  if (c.publish) args["publish"] = *c.publish;
  if (!c.urls.empty()) args["urls"] = url_map(c.urls);
  if (auto r = apps::resources_arg(c.cpus, c.memory)) args["resources"] = *r;
  return args;
}

int db(const std::optional<std::string>& org, const DbCmd& cmd, const apps::Call& call, kyv_core::clock::Clock& clock) {
  auto ask = [&]<class A>(Tool<A> tool, A args) {
    args.org = org;
    return call_via(call, tool, args, kCall);
  };
  if (const auto* c = std::get_if<DbCreate>(&cmd)) {
    // Built as JSON (read by the tool's record in the tests): the engine's
    // spelling splits into engine and version by the daemon's rules.
    json answer = call_json_via(call, tools::kDatabaseCreate, with_org(org, create_args(*c)), kCall);
    note(fmt::format("created database {}", c->name));
    print_connection(member(member(answer, "database"), "connection"));
    if (auto id = unsigned_of(member(member(answer, "deployment"), "id"))) {
      std::fflush(stdout);
      return follow_deploy(org, c->name, *id, call, clock);
    }
    return 0;
  }
  if (const auto* c = std::get_if<DbLs>(&cmd)) {
    json answer = ask(tools::kDatabaseList, {.project = c->project});
    if (c->json) {
      print_json(member(answer, "databases"));
      return 0;
    }
    std::vector<std::vector<std::string>> rows{{"NAME", "ENGINE", "VERSION", "HOST", "PORT", "DEPLOYMENT"}};
    for (const auto& d : list_of(answer, "databases")) {
      const json& conn = member(d, "connection");
      // A database not deployed yet has no deployment (nor, maybe, a port):
      // "-", as every table shows what is not there.
      auto cell = [](const json& v) { return v.is_null() ? std::string("-") : s(v); };
      rows.push_back({s(member(d, "name")), s(member(conn, "engine")), s(member(conn, "version")),
                      s(member(conn, "host")), cell(member(conn, "port")), cell(member(d, "current_deployment"))});
    }
    table(rows);
    return 0;
  }
  if (const auto* c = std::get_if<DbShow>(&cmd)) {
    json answer = ask(tools::kDatabaseGet, {.name = c->name, .reveal = c->show_password});
    if (c->json) {
      print_json(answer);
    } else {
      print_connection(member(answer, "connection"));
    }
    return 0;
  }
  const auto& r = std::get<DbRm>(cmd);
  ask(kyv_daemon::daemon::apps::kAppDelete, {.name = r.name});
  note(fmt::format("deleted database {}; its volume and credentials (db.{}.*) are kept: a database created again with "
                   "this name reuses them",
                   r.name, r.name));
  return 0;
}

}  // namespace db
}  // namespace kyv::data

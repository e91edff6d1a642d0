// `kyv db`: managed databases on the daemon. A database is an app whose
// source is a database engine: creating one creates (and deploys) that app,
// removing one removes the app and keeps its volume and credentials.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv/apps.h"
#include "kyv/args.h"
#include "kyv_core/clock.h"

namespace kyv::data {

// The connection lines, values from column 12, on standard output.
std::string connection_text(const nlohmann::json& connection);
void print_connection(const nlohmann::json& connection);
// Streams a deployment's log to its end; 0 when it ended "done".
int follow_deploy(const std::optional<std::string>& org, const std::string& name, std::uint64_t deployment,
                  const apps::Call& call = kyv::call_named, kyv_core::clock::Clock& clock = kyv_core::clock::system());
// The object's members that are not null (none for a non-object).
nlohmann::json non_null(const std::optional<nlohmann::json>& args);

namespace db {

struct DbCreate {
  std::string name;
  std::string project;
  std::optional<std::string> environment;
  std::string engine;
  std::optional<std::string> database;
  std::optional<std::string> user;
  std::optional<std::string> publish;
  std::vector<std::string> urls;
  std::optional<std::string> cpus;
  std::optional<std::string> memory;
  bool no_deploy = false;
};
struct DbLs {
  std::optional<std::string> project;
  bool json = false;
};
struct DbShow {
  std::string name;
  bool show_password = false;
  bool json = false;
};
struct DbRm {
  std::string name;
};
using DbCmd = std::variant<DbCreate, DbLs, DbShow, DbRm>;

args::Command db_command();
DbCmd read(const args::Matches& top);

// SECRET[?QUERY] values as {SECRET: QUERY}; the last query of a secret wins.
nlohmann::json url_map(const std::vector<std::string>& urls);
// The argument object of `database_create`.
nlohmann::json create_args(const DbCreate& c);

int db(const std::optional<std::string>& org, const DbCmd& cmd, const apps::Call& call = kyv::call_named,
       kyv_core::clock::Clock& clock = kyv_core::clock::system());

}  // namespace db
}  // namespace kyv::data

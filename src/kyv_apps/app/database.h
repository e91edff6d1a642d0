// Managed databases: the engines an app can run from their official images,
// the source record that picks one, and what each engine needs to run, sign
// in and change its passwords.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_core/record.h"

namespace kyv_apps::app {
struct AppSpec;
}

namespace kyv_apps::app::database {

// One of the five engines, in this order. Converts to its Kind, so it
// switches and compares like an enum.
class Engine {
 public:
  enum Kind : std::uint8_t { Postgres, Mysql, Mariadb, Mongodb, Redis };

  constexpr Engine(Kind k = Postgres) : k_(k) {}  // NOLINT: an engine is its kind
  constexpr operator Kind() const { return k_; }    // NOLINT

  // What a person typed: letter case ignored; postgres, postgresql and pg,
  // mysql, mariadb, mongodb and mongo, redis. Invalid "engine {}: postgres,
  // mysql, mariadb, mongodb or redis" otherwise, with the text as given.
  static Engine parse(std::string_view text);

  // The written word: postgres, mysql, mariadb, mongodb, redis.
  std::string_view name() const;
  // The official image's name and the tag used when the source sets none.
  std::string_view image() const;
  std::string_view default_version() const;
  // Where the image keeps its data (the mount point of the volume `data`).
  std::string_view data_dir() const;
  std::uint16_t port() const;
  std::string_view scheme() const;
  // Only mysql and mariadb have a root password of their own.
  bool has_root_password() const { return k_ == Mysql || k_ == Mariadb; }
  // Redis has neither database names nor users to create.
  bool has_names() const { return k_ != Redis; }
  // The prefix of the image's environment variables (POSTGRES_, MYSQL_,
  // MARIADB_, MONGO_INITDB_, REDIS_).
  std::string_view env_prefix() const;

  // The command, run in the database's container with the new password on
  // standard input, that gives the engine that password: the user's, or
  // with `root` the root password (mysql and mariadb; the others have only
  // the user's). The password is trimmed as the connection URL trims it and
  // reaches the engine as a quoted literal, never on a command line; the
  // administrator signs in with the password of the container's environment.
  std::vector<std::string> rotate_command(bool root) const;

  // "/bin/sh", "-c" and the script, run in the database's container, that
  // writes a dump of the container's own database to standard output (the
  // data alone, so it loads into a database of another name), and the one
  // that loads such a dump from standard input into the container's
  // database; for mongodb the dump's database is named by KYV_SOURCE_DB.
  // Passwords reach the tools through their environment or a private file,
  // never a command line, and every step's failure is the exit status.
  std::vector<std::string> dump_command() const;
  std::vector<std::string> restore_command() const;

 private:
  Kind k_;
};

// The record of a managed database source.
struct DatabaseSource {
  Engine engine{};
  std::string version{};  // empty: the engine's default
  std::optional<std::string> database{};
  std::optional<std::string> user{};
  std::map<std::string, std::string> urls{};  // org secret name -> query text

  bool operator==(const DatabaseSource&) const = default;
  static const kyv_core::record::Table<DatabaseSource>& table();

  // Fills the user and database names the engine gets when none are given:
  // the app name with "-" turned into "_" (redis has neither).
  void normalize(std::string_view app);

  // "docker:<engine image>:<version>".
  std::string image() const;

  // The database inside the engine, as normalised for the app; redis
  // keeps its data in database 0.
  std::string database_name(std::string_view app) const;

  // The source's own checks, in order: the version, the redis and reserved
  // user rules, the user and database name rules, then `urls`. Checks the
  // names the engine will get, so it normalises a copy first.
  void validate(std::string_view app) const;
};

// The database checks of an app specification: the source's own, then
// `build`, replicas and a volume named data, each refused.
void validate(const AppSpec& spec, const DatabaseSource& source);

// The specification completed for the engine: the image's environment
// variables (passwords as references to the app's password secrets), the
// volume data mounted at the engine's data directory first among the
// volumes, a health check when the app has none and, for redis, a start
// command that writes the (trimmed) password into a private config file.
AppSpec effective(const AppSpec& spec, const DatabaseSource& source);

// The connection URL of the app's database under its internal name
// "APP.STACK.ORG.kyv" (the name the controller publishes).
std::string internal_url(const AppSpec& spec, const DatabaseSource& source, std::string_view password,
                         const kyv_core::org::OrgId& org);

// The names of an app's database secrets.
std::string password_secret(std::string_view app);
std::string root_password_secret(std::string_view app);
std::string url_secret(std::string_view app);

// The connection URL of a (normalised) source reached at `host`: the scheme,
// the user information with user and password percent-encoded (a source
// without a user signs in as "default"), the host, the engine's port, the
// database when the engine has one and, for mongodb, ?authSource=admin.
std::string url(const DatabaseSource& source, std::string_view password, std::string_view host);

// The URL unchanged for an empty query, else the query appended with "?" or,
// when the URL holds one already, "&".
std::string with_query(std::string_view url, std::string_view query);

// RFC 3986 percent-encoding: unreserved characters kept, every other byte
// as %XX.
std::string percent_encode(std::string_view s);

}  // namespace kyv_apps::app::database

namespace kyv_core::record {

template <>
struct Codec<kyv_apps::app::database::Engine> {
  static kyv_apps::app::database::Engine read(const Node& n, Reader& r);
  static Node write(kyv_apps::app::database::Engine e);
  static Json schema(Schema& s);
};

}  // namespace kyv_core::record

#include "kyv_apps/app/database.h"

#include "kyv_apps/app.h"
#include "kyv_apps/app/records.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/registry.h"
#include "kyv_core/secrets.h"
#include "kyv_core/text.h"

namespace kyv_apps::app::database {

namespace {

using kyv_core::error::Error;
namespace record = kyv_core::record;

const record::WordList<Engine::Kind>& engine_words() {
  // "mongo" is read and listed, never written.
  static const record::WordList<Engine::Kind> w("Engine", {
                                                              {Engine::Postgres, "postgres"},
                                                              {Engine::Mysql, "mysql"},
                                                              {Engine::Mariadb, "mariadb"},
                                                              {Engine::Mongodb, "mongo", "", true},
                                                              {Engine::Mongodb, "mongodb"},
                                                              {Engine::Redis, "redis"},
                                                          });
  return w;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// 1 to `max` of [A-Za-z0-9_], starting with a letter or "_": a name that
// init scripts, SQL and shells take without quoting.
bool plain_name(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  if (s[0] >= '0' && s[0] <= '9') return false;
  for (char c : s) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

bool valid_query(std::string_view q) {
  if (!q.empty() && (q[0] == '?' || q[0] == '&')) return false;
  for (unsigned char c : q) {
    if (c <= 0x20 || c == 0x7F || c == '#') return false;
  }
  // White space and control characters beyond ASCII.
  std::string_view rest = q;
  while (!rest.empty()) {
    std::string_view trimmed = kyv_core::flex::trim_white(rest);
    if (trimmed.size() != rest.size()) return false;
    // Step over the first character and look again from the next one.
    std::size_t n = 1;
    auto lead = static_cast<unsigned char>(rest[0]);
    if (lead >= 0xF0) n = 4;
    else if (lead >= 0xE0) n = 3;
    else if (lead >= 0xC0) n = 2;
    if (lead == 0xC2 && rest.size() >= 2 && static_cast<unsigned char>(rest[1]) >= 0x80 &&
        static_cast<unsigned char>(rest[1]) <= 0x9F) {
      return false;  // C1 control characters
    }
    rest.remove_prefix(std::min(n, rest.size()));
  }
  return true;
}

// ---- shell pieces of the engine scripts ----

// The white space the URL writer trims (kyv_core::flex::trim_white), one
// UTF-8 sequence each.
const std::vector<std::string>& white_sequences() {
  static const std::vector<std::string> seqs = [] {
    std::vector<std::string> out;
    auto utf8 = [](char32_t c) {
      std::string s;
      if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
      }
      return s;
    };
    for (char32_t c = 0x09; c <= 0x0D; ++c) out.push_back(utf8(c));
    for (char32_t c : {0x20, 0x85, 0xA0, 0x1680}) out.push_back(utf8(c));
    for (char32_t c = 0x2000; c <= 0x200A; ++c) out.push_back(utf8(c));
    for (char32_t c : {0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) out.push_back(utf8(c));
    return out;
  }();
  return seqs;
}

// Defines `kyv_trim TEXT`, which sets `t` to TEXT without leading and
// trailing white space, and `kyv_stdin`, which sets `t` to all of standard
// input, trimmed. Every sequence is made by printf from octal escapes, so
// the script text itself holds no unusual bytes.
std::string trim_functions() {
  std::string s;
  std::string words;
  std::size_t i = 0;
  for (const auto& seq : white_sequences()) {
    std::string esc;
    for (unsigned char c : seq) esc += fmt::format("\\{:03o}", c);
    s += fmt::format("kyv_w{0}=$(printf '{1}x'); kyv_w{0}=${{kyv_w{0}%x}}\n", i, esc);
    words += fmt::format(" \"$kyv_w{}\"", i);
    ++i;
  }
  s += "kyv_trim() {\n"
       "  t=$1\n"
       "  while :; do\n"
       "    o=$t\n"
       "    for w in" + words + "; do t=${t#\"$w\"}; t=${t%\"$w\"}; done\n"
       "    [ \"$t\" = \"$o\" ] && break\n"
       "  done\n"
       "}\n"
       "kyv_stdin() { kyv_in=$(cat; printf x); kyv_trim \"${kyv_in%x}\"; }\n";
  return s;
}

// Defines `kyv_escape TEXT CHARS`, which sets `r` to TEXT with a backslash
// before every character of CHARS, and line feeds, carriage returns and
// tabs written \n, \r and \t when `kyv_escape_controls` is 1.
std::string escape_function() {
  return "kyv_escape() {\n"
         "  r=; s=$1\n"
         "  while [ -n \"$s\" ]; do\n"
         "    c=${s%\"${s#?}\"}; s=${s#?}\n"
         "    case $2 in\n"
         "      *\"$c\"*) r=\"$r\\\\$c\"; continue ;;\n"
         "    esac\n"
         "    if [ \"$kyv_escape_controls\" = 1 ]; then\n"
         "      case $c in\n"
         "        \"$kyv_w0\") c='\\t' ;;\n"
         "        \"$kyv_w1\") c='\\n' ;;\n"
         "        \"$kyv_w4\") c='\\r' ;;\n"
         "      esac\n"
         "    fi\n"
         "    r=$r$c\n"
         "  done\n"
         "}\n"
         "kyv_escape_controls=0\n";
}

std::string postgres_rotate() {
  return "set -eu\n" + trim_functions() +
         "kyv_stdin; KYV_NEW_PASSWORD=$t; export KYV_NEW_PASSWORD\n"
         "kyv_trim \"${POSTGRES_PASSWORD-}\"; PGPASSWORD=$t; export PGPASSWORD\n"
         "psql -X -q -v ON_ERROR_STOP=1 --username=\"$POSTGRES_USER\" --dbname=\"${POSTGRES_DB:-$POSTGRES_USER}\" "
         "<<'KYV_SQL'\n"
         // Variables from the environment through psql's own shell escape,
         // which every psql version has.
         "\\set kyv_password `printf '%s' \"$KYV_NEW_PASSWORD\"`\n"
         "\\set kyv_user `printf '%s' \"$POSTGRES_USER\"`\n"
         "ALTER ROLE :\"kyv_user\" PASSWORD :'kyv_password';\n"
         "KYV_SQL\n";
}

std::string mysql_rotate(std::string_view client, std::string_view prefix, bool root) {
  std::string s = "set -eu\n" + trim_functions() + escape_function();
  s += "kyv_stdin; kyv_new=$t\n";
  s += fmt::format("kyv_trim \"${{{}ROOT_PASSWORD-}}\"; kyv_root=$t\n", prefix);
  // The administrator's password goes into a private option file, quoted,
  // with the option file's own escapes.
  s += "umask 077\n"
       "kyv_opt=$(mktemp)\n"
       "trap 'rm -f \"$kyv_opt\"' EXIT\n"
       "kyv_escape_controls=1; kyv_escape \"$kyv_root\" \"\\\\\\\"'\"; kyv_escape_controls=0\n"
       "printf '[client]\\nuser=root\\npassword=\"%s\"\\n' \"$r\" > \"$kyv_opt\"\n"
       "kyv_escape \"$kyv_new\" \"\\\\'\"; kyv_pw=$r\n";
  if (root) {
    s += "printf \"ALTER USER IF EXISTS 'root'@'localhost' IDENTIFIED BY '%s', 'root'@'%%' IDENTIFIED BY '%s';\\n\" "
         "\"$kyv_pw\" \"$kyv_pw\"";
  } else {
    s += fmt::format("kyv_escape \"${}USER\" \"\\\\'\"; kyv_user=$r\n", prefix);
    s += "printf \"ALTER USER '%s'@'%%' IDENTIFIED BY '%s';\\n\" \"$kyv_user\" \"$kyv_pw\"";
  }
  s += fmt::format(" | {} --defaults-extra-file=\"$kyv_opt\"\n", client);
  return s;
}

std::string mongodb_rotate() {
  return "set -eu\n" + trim_functions() +
         "kyv_stdin; KYV_NEW_PASSWORD=$t; export KYV_NEW_PASSWORD\n"
         "kyv_trim \"${MONGO_INITDB_ROOT_PASSWORD-}\"; KYV_ADMIN_PASSWORD=$t; export KYV_ADMIN_PASSWORD\n"
         "umask 077\n"
         "kyv_js=$(mktemp)\n"
         "trap 'rm -f \"$kyv_js\"' EXIT\n"
         "cat > \"$kyv_js\" <<'KYV_JS'\n"
         "const admin = new Mongo('mongodb://127.0.0.1:27017').getDB('admin');\n"
         "admin.auth(process.env.MONGO_INITDB_ROOT_USERNAME, process.env.KYV_ADMIN_PASSWORD);\n"
         "admin.changeUserPassword(process.env.MONGO_INITDB_ROOT_USERNAME, process.env.KYV_NEW_PASSWORD);\n"
         "KYV_JS\n"
         "mongosh --quiet --nodb --file \"$kyv_js\"\n";
}

std::string redis_rotate() {
  return "set -eu\n" + trim_functions() +
         "kyv_stdin; kyv_new=$t\n"
         "kyv_trim \"${REDIS_PASSWORD-}\"; REDISCLI_AUTH=$t; export REDISCLI_AUTH\n"
         "kyv_out=$(printf '%s' \"$kyv_new\" | redis-cli --no-auth-warning -x CONFIG SET requirepass)\n"
         "[ \"$kyv_out\" = OK ] || { printf '%s\\n' \"$kyv_out\" >&2; exit 1; }\n";
}

// Starts redis with the trimmed REDIS_PASSWORD as `requirepass` in a
// private config file (quoted with the config file's escapes), as the
// image's own user when the container starts as root.
std::string redis_start() {
  return "set -eu\n" + trim_functions() + escape_function() +
         "kyv_trim \"${REDIS_PASSWORD-}\"\n"
         "kyv_escape_controls=1; kyv_escape \"$t\" '\\\"'; kyv_escape_controls=0\n"
         "umask 077\n"
         "kyv_conf=$(mktemp)\n"
         "printf 'requirepass \"%s\"\\n' \"$r\" > \"$kyv_conf\"\n"
         "if [ \"$(id -u)\" = 0 ] && command -v gosu >/dev/null 2>&1; then\n"
         "  chown redis \"$kyv_conf\"\n"
         "  exec gosu redis redis-server \"$kyv_conf\"\n"
         "fi\n"
         "exec redis-server \"$kyv_conf\"\n";
}

// The password of the container's environment variable, trimmed, into
// the tool's own variable.
std::string password_env(std::string_view from, std::string_view to) {
  return fmt::format("kyv_trim \"${{{0}-}}\"; {1}=$t; export {1}\n", from, to);
}

std::string postgres_dump() {
  return "set -eu\n" + trim_functions() + password_env("POSTGRES_PASSWORD", "PGPASSWORD") +
         "exec pg_dump --format=custom --compress=0 --no-password --username=\"$POSTGRES_USER\" "
         "--dbname=\"${POSTGRES_DB:-$POSTGRES_USER}\"\n";
}

std::string postgres_restore() {
  // One transaction: a dump that fails to load leaves the old data.
  return "set -eu\n" + trim_functions() + password_env("POSTGRES_PASSWORD", "PGPASSWORD") +
         "exec pg_restore --clean --if-exists --no-owner --no-privileges --single-transaction --exit-on-error "
         "--no-password --username=\"$POSTGRES_USER\" --dbname=\"${POSTGRES_DB:-$POSTGRES_USER}\"\n";
}

// The administrator signs in through the socket with the root password;
// no --databases, so the dump holds no CREATE DATABASE or USE.
std::string mysql_dump(std::string_view tool, std::string_view prefix) {
  return "set -eu\n" + trim_functions() + password_env(fmt::format("{}ROOT_PASSWORD", prefix), "MYSQL_PWD") +
         fmt::format("exec {} --user=root --single-transaction --routines --triggers --events --no-tablespaces "
                     "-- \"${}DATABASE\"\n",
                     tool, prefix);
}

std::string mysql_restore(std::string_view tool, std::string_view prefix) {
  return "set -eu\n" + trim_functions() + password_env(fmt::format("{}ROOT_PASSWORD", prefix), "MYSQL_PWD") +
         fmt::format("exec {} --user=root --batch -- \"${}DATABASE\"\n", tool, prefix);
}

// The mongo tools read the password from a private YAML file, removed on
// exit; the script's status is the tool's.
std::string mongodb_prelude() {
  return "set -eu\n" + trim_functions() + escape_function() +
         "kyv_trim \"${MONGO_INITDB_ROOT_PASSWORD-}\"\n"
         "kyv_escape_controls=1; kyv_escape \"$t\" '\\\"'; kyv_escape_controls=0\n"
         "umask 077\n"
         "kyv_cfg=$(mktemp)\n"
         "trap 'rm -f \"$kyv_cfg\"' EXIT\n"
         "printf 'password: \"%s\"\\n' \"$r\" > \"$kyv_cfg\"\n";
}

std::string mongodb_dump() {
  return mongodb_prelude() +
         "mongodump --quiet --config=\"$kyv_cfg\" --username=\"$MONGO_INITDB_ROOT_USERNAME\" "
         "--authenticationDatabase=admin --db=\"$MONGO_INITDB_DATABASE\" --archive\n";
}

std::string mongodb_restore() {
  return mongodb_prelude() +
         "mongorestore --quiet --config=\"$kyv_cfg\" --username=\"$MONGO_INITDB_ROOT_USERNAME\" "
         "--authenticationDatabase=admin --archive --drop "
         "--nsFrom=\"$KYV_SOURCE_DB.*\" --nsTo=\"$MONGO_INITDB_DATABASE.*\"\n";
}

// Through a private file in the container: written to standard output,
// redis-cli cannot take back the end marker of a diskless transfer, which
// an append-only file's loader then refuses. Its progress goes to standard
// error, never into the dump.
std::string redis_dump() {
  return "set -eu\n" + trim_functions() + password_env("REDIS_PASSWORD", "REDISCLI_AUTH") +
         "umask 077\n"
         "kyv_tmp=$(mktemp)\n"
         "trap 'rm -f \"$kyv_tmp\"' EXIT\n"
         "redis-cli --no-auth-warning --rdb \"$kyv_tmp\" >&2\n"
         "cat -- \"$kyv_tmp\"\n";
}

// The dump is written beside the data file and checked whole before it
// replaces it. With the append-only file on, a restarted server loads only
// that and ignores the data file, so the dump also becomes the base of a
// new append-only file (the old one moved aside). Then the server stops
// without saving, and its supervisor starts it again on the new data. The
// server's end stops its container and kills every command in it, so the
// shutdown waits, in a session of its own, for this script to have ended
// and its status to be out.
std::string redis_restore() {
  return "set -eu\n" + trim_functions() + password_env("REDIS_PASSWORD", "REDISCLI_AUTH") +
         "kyv_get() {\n"
         "  kyv_v=$(redis-cli --no-auth-warning --raw CONFIG GET \"$1\")\n"
         "  kyv_v=$(printf '%s\\n' \"$kyv_v\" | sed -n 2p)\n"
         "}\n"
         "kyv_get dir; kyv_dir=$kyv_v\n"
         "kyv_get dbfilename; kyv_file=$kyv_v\n"
         "kyv_get appendonly; kyv_aof=$kyv_v\n"
         "kyv_get appenddirname; kyv_aofdir=$kyv_v\n"
         "kyv_get appendfilename; kyv_aofname=${kyv_v:-appendonly.aof}\n"
         "if [ -z \"$kyv_dir\" ] || [ -z \"$kyv_file\" ]; then echo 'redis: no data directory' >&2; exit 1; fi\n"
         "kyv_tmp=\"$kyv_dir/.kyv-restore-$$.rdb\"\n"
         "kyv_new=\"$kyv_dir/.kyv-restore-$$.aof\"\n"
         "trap 'rm -rf \"$kyv_tmp\" \"$kyv_new\"' EXIT\n"
         "cat > \"$kyv_tmp\"\n"
         "redis-check-rdb \"$kyv_tmp\" >/dev/null\n"
         "kyv_owner=$(stat -c %u:%g \"$kyv_dir\")\n"
         "kyv_out=$(redis-cli --no-auth-warning CONFIG SET save '')\n"
         "[ \"$kyv_out\" = OK ] || { printf '%s\\n' \"$kyv_out\" >&2; exit 1; }\n"
         "kyv_stamp=$(date +%s)\n"
         "if [ \"$kyv_aof\" = yes ]; then\n"
         "  if [ -n \"$kyv_aofdir\" ]; then\n"
         "    mkdir \"$kyv_new\"\n"
         "    cp -- \"$kyv_tmp\" \"$kyv_new/$kyv_aofname.1.base.rdb\"\n"
         "    printf 'file %s seq 1 type b\\n' \"$kyv_aofname.1.base.rdb\" > \"$kyv_new/$kyv_aofname.manifest\"\n"
         "    chown -R \"$kyv_owner\" \"$kyv_new\"\n"
         "    if [ -e \"$kyv_dir/$kyv_aofdir\" ]; then\n"
         "      mv -- \"$kyv_dir/$kyv_aofdir\" \"$kyv_dir/$kyv_aofdir.before-restore-$kyv_stamp\"\n"
         "    fi\n"
         "    mv -- \"$kyv_new\" \"$kyv_dir/$kyv_aofdir\"\n"
         "  else\n"
         "    if [ -e \"$kyv_dir/$kyv_aofname\" ]; then\n"
         "      mv -- \"$kyv_dir/$kyv_aofname\" \"$kyv_dir/$kyv_aofname.before-restore-$kyv_stamp\"\n"
         "    fi\n"
         "    cp -- \"$kyv_tmp\" \"$kyv_dir/$kyv_aofname\"\n"
         "    chown \"$kyv_owner\" \"$kyv_dir/$kyv_aofname\"\n"
         "  fi\n"
         "fi\n"
         "chown \"$kyv_owner\" \"$kyv_tmp\"\n"
         "mv -f -- \"$kyv_tmp\" \"$kyv_dir/$kyv_file\"\n"
         "setsid sh -c \"while kill -0 $$ 2>/dev/null; do sleep 0.05; done; "
         "exec redis-cli --no-auth-warning SHUTDOWN NOSAVE\" </dev/null >/dev/null 2>&1 &\n";
}

}  // namespace

Engine Engine::parse(std::string_view text) {
  std::string lower;
  for (char c : text) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "postgres" || lower == "postgresql" || lower == "pg") return Postgres;
  if (lower == "mysql") return Mysql;
  if (lower == "mariadb") return Mariadb;
  if (lower == "mongodb" || lower == "mongo") return Mongodb;
  if (lower == "redis") return Redis;
  throw Error::invalid(fmt::format("engine {}: postgres, mysql, mariadb, mongodb or redis", text));
}

std::string_view Engine::name() const { return engine_words().word(k_); }

std::string_view Engine::image() const {
  switch (k_) {
    case Postgres: return "postgres";
    case Mysql: return "mysql";
    case Mariadb: return "mariadb";
    case Mongodb: return "mongo";
    case Redis: return "redis";
  }
  return "postgres";
}

std::string_view Engine::default_version() const {
  switch (k_) {
    case Postgres: return "17";
    case Mysql: return "8.4";
    case Mariadb: return "11.4";
    case Mongodb: return "8.0";
    case Redis: return "7.4";
  }
  return "17";
}

std::string_view Engine::data_dir() const {
  switch (k_) {
    case Postgres: return "/var/lib/postgresql/data";
    case Mysql:
    case Mariadb: return "/var/lib/mysql";
    case Mongodb: return "/data/db";
    case Redis: return "/data";
  }
  return "/data";
}

std::uint16_t Engine::port() const {
  switch (k_) {
    case Postgres: return 5432;
    case Mysql:
    case Mariadb: return 3306;
    case Mongodb: return 27017;
    case Redis: return 6379;
  }
  return 5432;
}

std::string_view Engine::scheme() const {
  switch (k_) {
    case Postgres: return "postgres";
    case Mysql:
    case Mariadb: return "mysql";
    case Mongodb: return "mongodb";
    case Redis: return "redis";
  }
  return "postgres";
}

std::string_view Engine::env_prefix() const {
  switch (k_) {
    case Postgres: return "POSTGRES_";
    case Mysql: return "MYSQL_";
    case Mariadb: return "MARIADB_";
    case Mongodb: return "MONGO_INITDB_";
    case Redis: return "REDIS_";
  }
  return "POSTGRES_";
}

std::vector<std::string> Engine::rotate_command(bool root) const {
  std::string script;
  switch (k_) {
    case Postgres: script = postgres_rotate(); break;
    case Mysql: script = mysql_rotate("mysql", "MYSQL_", root); break;
    case Mariadb: script = mysql_rotate("mariadb", "MARIADB_", root); break;
    case Mongodb: script = mongodb_rotate(); break;
    case Redis: script = redis_rotate(); break;
  }
  return {"sh", "-c", std::move(script)};
}

std::vector<std::string> Engine::dump_command() const {
  std::string script;
  switch (k_) {
    case Postgres: script = postgres_dump(); break;
    case Mysql: script = mysql_dump("mysqldump", "MYSQL_"); break;
    case Mariadb: script = mysql_dump("mariadb-dump", "MARIADB_"); break;
    case Mongodb: script = mongodb_dump(); break;
    case Redis: script = redis_dump(); break;
  }
  return {"/bin/sh", "-c", std::move(script)};
}

std::vector<std::string> Engine::restore_command() const {
  std::string script;
  switch (k_) {
    case Postgres: script = postgres_restore(); break;
    case Mysql: script = mysql_restore("mysql", "MYSQL_"); break;
    case Mariadb: script = mysql_restore("mariadb", "MARIADB_"); break;
    case Mongodb: script = mongodb_restore(); break;
    case Redis: script = redis_restore(); break;
  }
  return {"/bin/sh", "-c", std::move(script)};
}

const record::Table<DatabaseSource>& DatabaseSource::table() {
  static const record::Table<DatabaseSource> t(
      "DatabaseSource", {
                            record::field("engine", &DatabaseSource::engine).require(),
                            record::field("version", &DatabaseSource::version).omit_if([](const DatabaseSource& d) {
                              return d.version.empty();
                            }),
                            record::field("database", &DatabaseSource::database),
                            record::field("user", &DatabaseSource::user),
                            record::field("urls", &DatabaseSource::urls),
                        });
  return t;
}

void DatabaseSource::normalize(std::string_view app) {
  if (!engine.has_names()) return;
  std::string name(app);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  if (!user) user = name;
  if (!database) database = name;
}

std::string DatabaseSource::image() const {
  return fmt::format("docker:{}:{}", engine.image(), version.empty() ? engine.default_version() : version);
}

std::string DatabaseSource::database_name(std::string_view app) const {
  DatabaseSource n = *this;
  n.normalize(app);
  return n.database.value_or("0");
}

void DatabaseSource::validate(std::string_view app) const {
  using kyv_core::text::quote;
  if (!version.empty() && !kyv_core::registry::valid_tag(version)) {
    throw Error::invalid(fmt::format("version {}: an image tag such as 17 or 8.4", quote(version)));
  }
  if (!engine.has_names() && (database || user)) {
    throw Error::invalid(fmt::format("{} has no database or user to set", engine.name()));
  }
  DatabaseSource n = *this;
  n.normalize(app);
  if (n.user) {
    if (engine == Engine::Postgres && n.user->starts_with("pg_")) {
      throw Error::invalid(fmt::format("user {}: Postgres reserves role names starting with pg_", quote(*n.user)));
    }
    if (engine.has_root_password() && *n.user == "root") {
      throw Error::invalid("user: root is the engine's own administrator; pick another name");
    }
    if (!plain_name(*n.user, 32)) {
      throw Error::invalid(fmt::format(
          "user {}: letters, digits and _, starting with a letter or _, at most 32", quote(*n.user)));
    }
  }
  if (n.database && !plain_name(*n.database, 63)) {
    throw Error::invalid(fmt::format(
        "database {}: letters, digits and _, starting with a letter or _, at most 63", quote(*n.database)));
  }
  for (const auto& [name, query] : urls) {
    kyv_core::secrets::validate_name(name);
    // An entry named like one of the app's own secrets would overwrite it
    // with a URL.
    if (name == password_secret(app) || name == root_password_secret(app) || name == url_secret(app)) {
      throw Error::invalid(fmt::format("urls {}: the database's own secret; pick another name", quote(name)));
    }
    if (!valid_query(query)) {
      throw Error::invalid(fmt::format("urls {}: a query such as sslmode=disable", quote(name)));
    }
  }
}

void validate(const AppSpec& spec, const DatabaseSource& source) {
  source.validate(spec.name);
  if (spec.build) throw Error::invalid("a database is not built; drop `build`");
  if (spec.replicas >= 2) throw Error::invalid("a database runs one replica (two writers on one data volume corrupt it)");
  for (const auto& v : spec.volumes) {
    if (std::string_view(v).substr(0, v.find(':')) == "data") {
      throw Error::invalid(fmt::format("volume name {} is the database's own", kyv_core::text::quote("data")));
    }
  }
}

AppSpec effective(const AppSpec& spec, const DatabaseSource& source) {
  AppSpec out = spec;
  DatabaseSource n = source;
  n.normalize(spec.name);
  const Engine e = n.engine;
  using env::EnvValue;
  const std::string user = n.user.value_or("");
  const std::string db = n.database.value_or("");
  const EnvValue password = EnvValue::secret_ref(password_secret(spec.name));
  const EnvValue root = EnvValue::secret_ref(root_password_secret(spec.name));
  std::string health;
  switch (e) {
    case Engine::Postgres:
      out.env.set("POSTGRES_USER", EnvValue::plain(user));
      out.env.set("POSTGRES_PASSWORD", password);
      out.env.set("POSTGRES_DB", EnvValue::plain(db));
      health = "pg_isready -q -U \"$POSTGRES_USER\" -d \"$POSTGRES_DB\"";
      break;
    case Engine::Mysql:
    case Engine::Mariadb: {
      const std::string p(e.env_prefix());
      out.env.set(p + "USER", EnvValue::plain(user));
      out.env.set(p + "PASSWORD", password);
      out.env.set(p + "DATABASE", EnvValue::plain(db));
      out.env.set(p + "ROOT_PASSWORD", root);
      // ping answers 0 whenever the server runs, access denied included.
      health = e == Engine::Mysql ? "mysqladmin ping --silent" : "mariadb-admin ping --silent";
      break;
    }
    case Engine::Mongodb:
      out.env.set("MONGO_INITDB_ROOT_USERNAME", EnvValue::plain(user));
      out.env.set("MONGO_INITDB_ROOT_PASSWORD", password);
      out.env.set("MONGO_INITDB_DATABASE", EnvValue::plain(db));
      health = "mongosh --quiet --eval \"db.adminCommand('ping').ok\" | grep -q 1";
      break;
    case Engine::Redis:
      out.env.set("REDIS_PASSWORD", password);
      health = trim_functions() +
               "kyv_trim \"${REDIS_PASSWORD-}\"; REDISCLI_AUTH=$t redis-cli --no-auth-warning ping | grep -q PONG";
      break;
  }
  out.volumes.insert(out.volumes.begin(), fmt::format("data:{}", e.data_dir()));
  if (!out.healthcheck) {
    out.healthcheck = nlohmann::json{{"test", {"CMD-SHELL", health}}, {"interval", "10s"}, {"timeout", "5s"},
                                     {"retries", 5}, {"start_period", "30s"}};
  }
  if (e == Engine::Redis) out.command = nlohmann::json::array({"sh", "-c", redis_start()});
  return out;
}

std::string internal_url(const AppSpec& spec, const DatabaseSource& source, std::string_view password,
                         const kyv_core::org::OrgId& org) {
  DatabaseSource n = source;
  n.normalize(spec.name);
  std::string host = fmt::format("{}.{}.{}.kyv", spec.name, stack_name(spec.project, spec.environment), org.str());
  return url(n, password, host);
}

std::string password_secret(std::string_view app) { return fmt::format("db.{}.password", app); }
std::string root_password_secret(std::string_view app) { return fmt::format("db.{}.root-password", app); }
std::string url_secret(std::string_view app) { return fmt::format("db.{}.url", app); }

std::string percent_encode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string url(const DatabaseSource& source, std::string_view password, std::string_view host) {
  const Engine e = source.engine;
  std::string userinfo = source.user ? fmt::format("{}:{}@", percent_encode(*source.user), percent_encode(password))
                                     : fmt::format("default:{}@", percent_encode(password));
  std::string out = fmt::format("{}://{}{}:{}", e.scheme(), userinfo, host, e.port());
  if (e.has_names() && source.database) out += "/" + *source.database;
  if (e == Engine::Mongodb) out += "?authSource=admin";
  return out;
}

std::string with_query(std::string_view url, std::string_view query) {
  if (query.empty()) return std::string(url);
  if (url.find('?') != std::string_view::npos) return fmt::format("{}&{}", url, query);
  return fmt::format("{}?{}", url, query);
}

}  // namespace kyv_apps::app::database

namespace kyv_core::record {

using kyv_apps::app::database::Engine;

Engine Codec<Engine>::read(const Node& n, Reader& r) { return kyv_apps::app::database::engine_words().read(n, r); }

Node Codec<Engine>::write(Engine e) { return Node::string(std::string(e.name())); }

Json Codec<Engine>::schema(Schema& s) {
  const auto& w = kyv_apps::app::database::engine_words();
  return s.ref(w.name(), [&w](Schema& s2) { return w.definition(s2); });
}

}  // namespace kyv_core::record

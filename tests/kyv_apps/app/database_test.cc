// Managed database sources: the engine words, the source record, its checks
// and the connection URL. The scripts against real servers are in
// database_servers_test.cc.
#include "kyv_apps/app/database.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>

#include "kyv_core/flex.h"
#include "support/errors.h"

namespace kyv_apps::app::database {
namespace {

using kyv_test::message_of;
namespace record = kyv_core::record;

TEST(Engine, LenientParseAndWords) {
  struct Case {
    std::string text;
    std::string want;  // the engine's word, or the error
  };
  const Case cases[] = {
      {"postgres", "postgres"}, {"PostgreSQL", "postgres"}, {"pg", "postgres"},   {"MySQL", "mysql"},
      {"mariadb", "mariadb"},   {"mongo", "mongodb"},       {"MongoDB", "mongodb"}, {"REDIS", "redis"},
      {"sqlite", "engine sqlite: postgres, mysql, mariadb, mongodb or redis"},
      {"", "engine : postgres, mysql, mariadb, mongodb or redis"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = std::string(Engine::parse(c.text).name());
    } catch (const kyv_core::error::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(Engine, FactsPerEngine) {
  struct Case {
    Engine e;
    std::string image;
    std::string dir;
    std::uint16_t port;
  };
  const Case cases[] = {
      {Engine::Postgres, "docker:postgres:17", "/var/lib/postgresql/data", 5432},
      {Engine::Mysql, "docker:mysql:8.4", "/var/lib/mysql", 3306},
      {Engine::Mariadb, "docker:mariadb:11.4", "/var/lib/mysql", 3306},
      {Engine::Mongodb, "docker:mongo:8.0", "/data/db", 27017},
      {Engine::Redis, "docker:redis:7.4", "/data", 6379},
  };
  for (const auto& c : cases) {
    DatabaseSource s{.engine = c.e};
    EXPECT_EQ(s.image(), c.image);
    EXPECT_EQ(c.e.data_dir(), c.dir);
    EXPECT_EQ(c.e.port(), c.port);
  }
  EXPECT_EQ((DatabaseSource{.engine = Engine::Postgres, .version = "16"}).image(), "docker:postgres:16");
}

TEST(DatabaseSource, ReadsAndWrites) {
  struct Case {
    std::string json;
    std::string want;  // the written value, or the reader's message
  };
  const Case cases[] = {
      {R"({"engine":"mongo"})", R"({"engine":"mongodb"})"},
      {R"({"engine":{"redis":null}})", R"({"engine":"redis"})"},
      {R"({"engine":"postgres","version":"","user":null,"urls":{}})", R"({"engine":"postgres"})"},
      {R"({"engine":"mysql","version":"8.0","database":"d","user":"u","urls":{"B":"x=1","A":""}})",
       R"({"database":"d","engine":"mysql","urls":{"A":"","B":"x=1"},"user":"u","version":"8.0"})"},
      {R"({"engine":"Postgres"})",
       "unknown variant `Postgres`, expected one of `postgres`, `mysql`, `mariadb`, `mongo`, `mongodb`, `redis`"},
      {R"({"version":"1"})", "missing field `engine`"},
      {R"({"engine":"redis","size":1})",
       "unknown field `size`, expected one of `engine`, `version`, `database`, `user`, `urls`"},
      {R"({"engine":"redis","version":17})", "invalid type: integer `17`, expected a string"},
      {R"(["redis","7.2"])", R"({"engine":"redis","version":"7.2"})"},
      {R"([])", "invalid length 0, expected struct DatabaseSource with 5 elements"},
      {R"("redis")", "invalid type: string \"redis\", expected struct DatabaseSource"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      auto s = record::from_json_value<DatabaseSource>(nlohmann::json::parse(c.json));
      got = record::to_json_value(s).dump();
    } catch (const kyv_core::error::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want) << c.json;
  }
  // The pretty text keeps the table's order.
  auto s = record::from_json_value<DatabaseSource>(
      nlohmann::json::parse(R"({"urls":{"X":"a=b"},"user":"u","engine":"mariadb","version":"11"})"));
  EXPECT_EQ(record::to_json(s), R"({"engine":"mariadb","version":"11","user":"u","urls":{"X":"a=b"}})");
}

TEST(DatabaseSource, NormalizeFillsNamesFromTheApp) {
  DatabaseSource pg{.engine = Engine::Postgres};
  pg.normalize("shop-db");
  EXPECT_EQ(pg.user, "shop_db");
  EXPECT_EQ(pg.database, "shop_db");
  DatabaseSource given{.engine = Engine::Mysql, .database = "main", .user = "app"};
  given.normalize("shop");
  EXPECT_EQ(given.user, "app");
  EXPECT_EQ(given.database, "main");
  DatabaseSource redis{.engine = Engine::Redis};
  redis.normalize("cache");
  EXPECT_FALSE(redis.user);
  EXPECT_FALSE(redis.database);
}

TEST(DatabaseSource, ChecksInOrder) {
  struct Case {
    DatabaseSource source;
    std::string app;
    std::string want;
  };
  const std::string ok = "(no error)";
  const Case cases[] = {
      {{.engine = Engine::Postgres}, "shop", ok},
      {{.engine = Engine::Postgres, .version = "17.2-alpine"}, "shop", ok},
      {{.engine = Engine::Postgres, .version = "17 beta"}, "shop", "version \"17 beta\": an image tag such as 17 or 8.4"},
      // The version comes first.
      {{.engine = Engine::Redis, .version = "-x", .user = "u"}, "c", "version \"-x\": an image tag such as 17 or 8.4"},
      {{.engine = Engine::Redis, .user = "u"}, "c", "redis has no database or user to set"},
      {{.engine = Engine::Redis, .database = "d"}, "c", "redis has no database or user to set"},
      {{.engine = Engine::Postgres, .user = "pg_admin"}, "shop",
       "user \"pg_admin\": Postgres reserves role names starting with pg_"},
      // A default user taken from the app name is checked too.
      {{.engine = Engine::Postgres}, "pg-x", "user \"pg_x\": Postgres reserves role names starting with pg_"},
      {{.engine = Engine::Mysql}, "root", "user: root is the engine's own administrator; pick another name"},
      {{.engine = Engine::Mariadb, .user = "root"}, "x", "user: root is the engine's own administrator; pick another name"},
      {{.engine = Engine::Postgres, .user = "root"}, "x", ok},
      {{.engine = Engine::Mariadb, .user = "a'b"}, "x",
       "user \"a'b\": letters, digits and _, starting with a letter or _, at most 32"},
      {{.engine = Engine::Postgres, .user = "1abc"}, "x",
       "user \"1abc\": letters, digits and _, starting with a letter or _, at most 32"},
      {{.engine = Engine::Postgres, .user = std::string(33, 'a')}, "x",
       "user \"" + std::string(33, 'a') + "\": letters, digits and _, starting with a letter or _, at most 32"},
      {{.engine = Engine::Postgres, .user = "_" + std::string(31, 'a')}, "x", ok},
      {{.engine = Engine::Postgres, .user = ""}, "x",
       "user \"\": letters, digits and _, starting with a letter or _, at most 32"},
      {{.engine = Engine::Postgres, .database = std::string(63, 'd')}, "x", ok},
      {{.engine = Engine::Postgres, .database = std::string(64, 'd')}, "x",
       "database \"" + std::string(64, 'd') + "\": letters, digits and _, starting with a letter or _, at most 63"},
      {{.engine = Engine::Mongodb, .database = "x; drop"}, "x",
       "database \"x; drop\": letters, digits and _, starting with a letter or _, at most 63"},
      {{.engine = Engine::Postgres, .urls = {{"SHOP_POOL", "sslmode=disable&pool=5"}, {"PLAIN", ""}}}, "shop", ok},
      {{.engine = Engine::Postgres, .urls = {{".hidden", "a=b"}}}, "shop",
       "secret name \".hidden\": 1-128 characters of [A-Za-z0-9_.-], not starting with '.'"},
      {{.engine = Engine::Postgres, .urls = {{"U", "?a=b"}}}, "shop", "urls \"U\": a query such as sslmode=disable"},
      {{.engine = Engine::Postgres, .urls = {{"U", "&a=b"}}}, "shop", "urls \"U\": a query such as sslmode=disable"},
      {{.engine = Engine::Postgres, .urls = {{"U", "a=b c"}}}, "shop", "urls \"U\": a query such as sslmode=disable"},
      {{.engine = Engine::Postgres, .urls = {{"U", "a=b#frag"}}}, "shop", "urls \"U\": a query such as sslmode=disable"},
      {{.engine = Engine::Postgres, .urls = {{"U", "a=b\xC2\xA0"}}}, "shop",
       "urls \"U\": a query such as sslmode=disable"},
      {{.engine = Engine::Postgres, .urls = {{"U", "a=\x7f"}}}, "shop", "urls \"U\": a query such as sslmode=disable"},
      {{.engine = Engine::Postgres, .urls = {{"U", "q=caf\xC3\xA9"}}}, "shop", ok},
      {{.engine = Engine::Postgres, .urls = {{"db.shop.password", "a=b"}}}, "shop",
       "urls \"db.shop.password\": the database's own secret; pick another name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { c.source.validate(c.app); }), c.want) << c.app;
  }
}

TEST(DatabaseSource, UrlEncodesTheUserInformation) {
  DatabaseSource pg{.engine = Engine::Postgres, .database = "shop", .user = "shop"};
  EXPECT_EQ(url(pg, "0123abcd", "shop.s-production.acme.kyv"),
            "postgres://shop:0123abcd@shop.s-production.acme.kyv:5432/shop");
  EXPECT_EQ(url(pg, "p@ss:w/rd#?%' \"$\\;", "h"),
            "postgres://shop:p%40ss%3Aw%2Frd%23%3F%25%27%20%22%24%5C%3B@h:5432/shop");
  EXPECT_EQ(url(pg, "a-b.c_d~e", "h"), "postgres://shop:a-b.c_d~e@h:5432/shop");
  DatabaseSource my{.engine = Engine::Mariadb, .database = "d", .user = "u"};
  EXPECT_EQ(url(my, "pw", "h"), "mysql://u:pw@h:3306/d");
  DatabaseSource mongo{.engine = Engine::Mongodb, .database = "d", .user = "u"};
  EXPECT_EQ(url(mongo, "pw", "h"), "mongodb://u:pw@h:27017/d?authSource=admin");
  DatabaseSource redis{.engine = Engine::Redis};
  EXPECT_EQ(url(redis, "p w", "h"), "redis://default:p%20w@h:6379");
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
}

TEST(DatabaseSource, WithQuery) {
  EXPECT_EQ(with_query("postgres://u:p@h:5432/d", ""), "postgres://u:p@h:5432/d");
  EXPECT_EQ(with_query("postgres://u:p@h:5432/d", "sslmode=disable"), "postgres://u:p@h:5432/d?sslmode=disable");
  EXPECT_EQ(with_query("mongodb://u:p@h:27017/d?authSource=admin", "tls=true"),
            "mongodb://u:p@h:27017/d?authSource=admin&tls=true");
}

// The scripts trim the new password exactly as the URL writer does: run
// their trimming on every white-space character at both ends.
TEST(Engine, RotateScriptsTrimAsTheUrlWriterDoes) {
  std::string script = Engine(Engine::Redis).rotate_command(false)[2];
  // Keep the script's definitions, then print what it makes of its input.
  std::string defs = script.substr(0, script.find("kyv_stdin; kyv_new"));
  const char* whites[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                          "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                          "\xE2\x81\x9F", "\xE3\x80\x80"};
  std::string input;
  for (const char* w : whites) input += w;
  input += "p\xE2\x80\x8B 'x\"$\\\n";  // a zero-width space is no white space
  for (const char* w : whites) input += w;
  char dir[] = "/tmp/kyv-trim-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string in_path = std::string(dir) + "/in";
  std::string sh_path = std::string(dir) + "/s.sh";
  FILE* f = std::fopen(in_path.c_str(), "wb");
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
  f = std::fopen(sh_path.c_str(), "wb");
  std::string body = defs + "kyv_stdin; printf '%s' \"$t\"\n";
  std::fwrite(body.data(), 1, body.size(), f);
  std::fclose(f);
  for (const char* shell : {"sh", "bash"}) {
    std::string cmd = std::string(shell) + " " + sh_path + " < " + in_path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out, std::string(kyv_core::flex::trim_white(input))) << shell;
  }
  std::remove(in_path.c_str());
  std::remove(sh_path.c_str());
  rmdir(dir);
}

// Every script the engines run parses as a shell script, mongodb's too,
// which has no server here to run against.
TEST(Engine, ScriptsAreShellScripts) {
  for (auto k : {Engine::Postgres, Engine::Mysql, Engine::Mariadb, Engine::Mongodb, Engine::Redis}) {
    for (bool root : {false, true}) {
      auto cmd = Engine(k).rotate_command(root);
      ASSERT_EQ(cmd.size(), 3u);
      EXPECT_EQ(cmd[0], "sh");
      EXPECT_EQ(cmd[1], "-c");
      char path[] = "/tmp/kyv-script-XXXXXX";
      int fd = mkstemp(path);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(write(fd, cmd[2].data(), cmd[2].size()), static_cast<ssize_t>(cmd[2].size()));
      close(fd);
      for (const char* shell : {"sh", "bash"}) {
        EXPECT_EQ(std::system((std::string(shell) + " -n " + path).c_str()), 0) << Engine(k).name() << " " << root;
      }
      std::remove(path);
    }
  }
}

}  // namespace
}  // namespace kyv_apps::app::database

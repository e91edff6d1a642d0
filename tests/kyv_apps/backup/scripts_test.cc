// The engines' dump and restore scripts as text: they pass shellcheck,
// take names and passwords only from the container's environment, and
// keep a mysql dump free of the statements that would pin it to its
// source's database. Their behaviour against the real servers is in
// runs_test.cc.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "kyv_apps/app/database.h"
#include "support/paths.h"

namespace kyv_apps::app::database {
namespace {

TEST(BackupScripts, PassShellcheckAndReadSecretsOnlyFromTheEnvironment) {
  const bool shellcheck = kyv_test::run_command("command -v shellcheck >/dev/null").status == 0;
  kyv_test::TempDir dir;
  for (Engine e : {Engine::Postgres, Engine::Mysql, Engine::Mariadb, Engine::Mongodb, Engine::Redis}) {
    for (const auto& [what, argv] : {std::pair{"dump", e.dump_command()}, std::pair{"restore", e.restore_command()}}) {
      SCOPED_TRACE(fmt::format("{} {}", e.name(), what));
      ASSERT_EQ(argv.size(), 3u);
      EXPECT_EQ(argv[0], "/bin/sh");
      EXPECT_EQ(argv[1], "-c");
      const std::string& script = argv[2];
      const auto path = dir.path() / fmt::format("{}-{}.sh", e.name(), what);
      std::ofstream(path) << script;
      auto parse = kyv_test::run_command(fmt::format("sh -n {} 2>&1", path.string()));
      EXPECT_EQ(parse.status, 0) << parse.out;
      if (shellcheck) {
        auto check = kyv_test::run_command(fmt::format("shellcheck -s sh {} 2>&1", path.string()));
        EXPECT_EQ(check.status, 0) << check.out;
      }
      EXPECT_TRUE(script.starts_with("set -eu\n"));
      // No pipeline whose first step's failure the shell would hide.
      for (std::size_t at = script.find(" | "); at != std::string::npos; at = script.find(" | ", at + 1)) {
        const auto line_start = script.rfind('\n', at) + 1;
        const auto line = script.substr(line_start, script.find('\n', at) - line_start);
        EXPECT_TRUE(line.find("$(") != std::string::npos || line.find("for w in") != std::string::npos) << line;
      }
      EXPECT_EQ(script.find("--password"), std::string::npos);
      EXPECT_EQ(script.find(" -p"), std::string::npos);
      EXPECT_EQ(script.find("--databases"), std::string::npos);
      if (e == Engine::Mysql || e == Engine::Mariadb) {
        if (std::string(what) == "dump") {
          EXPECT_NE(script.find("--single-transaction --routines --triggers --events"), std::string::npos);
        }
        EXPECT_NE(script.find("MYSQL_PWD=$t; export MYSQL_PWD"), std::string::npos);
      }
    }
  }
  EXPECT_NE(Engine(Engine::Postgres).dump_command()[2].find("--format=custom --compress=0"), std::string::npos);
  EXPECT_NE(Engine(Engine::Postgres).restore_command()[2].find(
                "--clean --if-exists --no-owner --no-privileges --single-transaction"),
            std::string::npos);
  EXPECT_NE(Engine(Engine::Mongodb).restore_command()[2].find(
                "--archive --drop --nsFrom=\"$KYV_SOURCE_DB.*\" --nsTo=\"$MONGO_INITDB_DATABASE.*\""),
            std::string::npos);
}

TEST(BackupScripts, TheDatabaseNameIsTheNormalisedOne) {
  DatabaseSource pg;
  EXPECT_EQ(pg.database_name("my-shop"), "my_shop");
  pg.database = "orders";
  EXPECT_EQ(pg.database_name("my-shop"), "orders");
  DatabaseSource redis;
  redis.engine = Engine::Redis;
  EXPECT_EQ(redis.database_name("cache"), "0");
}

}  // namespace
}  // namespace kyv_apps::app::database

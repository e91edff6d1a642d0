// kyv template as a user runs it: the real binary against kyv serve on the
// simulator, a catalog directory added by a relative path, and the daemon
// missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "kyv_daemon/serve_support.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Serve;
using daemon_test::shell_quote;
using kyv_test::KyvRun;
using nlohmann::json;

class TemplateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(serve_.state() / "dns");
    fs::create_directories(work_.path() / "catalog");
    std::ofstream(work_.path() / "catalog" / "redis.yaml")
        << "id: redis\nname: Redis\ndescription: \"a cache\\e]52;c;aGk=\\a\\r\\e[2J\"\ntags: [db, cache]\n"
           "variables:\n  - {name: pw, type: password}\n  - {name: port, type: int, default: '8080'}\n"
           "apps:\n  - {name: web, image: 'docker:nginx', command: [sleep, infinity], env: {PW: '${pw}'}}\n";
    ASSERT_TRUE(serve_.start({"--audit-all"}, false)) << serve_.err();
  }
  KyvRun kyv(const std::string& args, bool daemon = true) {
    std::string sock = daemon ? serve_.socket().string() : (work_.path() / "none.sock").string();
    std::string env = "cd " + shell_quote(work_.path().string()) + " && env -u KYV_ORG -u KYV_URL -u KYV_TOKEN " +
                      "INCUS_SOCKET=" + shell_quote(sim_.socket().string()) + " KYV_SERVE_SOCKET=" + shell_quote(sock) +
                      " KYV_SERVE_STATE_DIR=" + shell_quote(serve_.state().string());
    return kyv_test::run_kyv(env, args);
  }
  std::string sql(const std::string& q) const { return serve_.sql(q); }

  kyv_test::Sim sim_;
  Serve serve_{sim_};
  kyv_test::TempDir work_;
};

TEST_F(TemplateCommands, ACatalogIsAddedFoundShownAndPlanned) {
  auto add = kyv("template catalog add extra ./catalog");
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.out, "added catalog extra\n");
  auto stored = json::parse(std::ifstream(serve_.state() / "templates" / "catalogs.json"));
  EXPECT_EQ(stored[0]["location"], fs::canonical(work_.path() / "catalog").string()) << stored.dump();
  auto cats = kyv("template catalog ls");
  EXPECT_NE(cats.out.find("builtin  native  (in kyv)"), std::string::npos) << cats.out;

  auto ls = kyv("template ls redis cache");
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find("extra/redis"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("db,cache"), std::string::npos) << ls.out;
  for (char c : {'\x1b', '\x07', '\r'}) EXPECT_EQ(ls.out.find(c), std::string::npos) << int(c);
  auto raw = kyv("template ls --json");
  EXPECT_NE(raw.out.find("\\u001b"), std::string::npos) << raw.out;

  auto show = kyv("template show extra/redis");
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_TRUE(show.out.starts_with("Redis (extra/redis)\n")) << show.out;
  EXPECT_NE(show.out.find("8080"), std::string::npos) << show.out;
  for (char c : {'\x1b', '\x07', '\r'}) EXPECT_EQ(show.out.find(c), std::string::npos) << int(c);

  auto plan = kyv("template deploy extra/redis --project shop --dry-run");
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_TRUE(plan.out.starts_with("would deploy extra/redis as redis in shop/production (stack shop-production)\n"))
      << plan.out;
  EXPECT_NE(plan.out.find("  secret tpl.redis.pw (variable pw)\n"), std::string::npos) << plan.out;
  EXPECT_EQ(kyv("template instances").out, "NAME  TEMPLATE  PROJECT/ENV  APPS  URLS\n");

  auto bad = kyv("template deploy extra/redis --project shop --set FOO");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "kyv: --set FOO: KEY=VALUE\n");
  EXPECT_EQ(bad.out, "");
  // The refused --set called no tool; the dry run did.
  EXPECT_EQ(sql("SELECT count(*) FROM audit WHERE action = 'template_deploy' AND outcome != 'started'"), "1\n");

  auto rm = kyv("template catalog rm extra");
  EXPECT_EQ(rm.out, "removed catalog extra\n");
}

TEST_F(TemplateCommands, WithoutADaemon) {
  auto r = kyv("template ls", false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("kyv: ")) << r.err;
  EXPECT_NE(r.err.find("kyv serve"), std::string::npos) << r.err;
}

}  // namespace

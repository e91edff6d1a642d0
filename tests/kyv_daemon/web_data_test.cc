// The web interface's database, jobs, backups and previews tabs and its
// database and git new-app forms as people use them: chromium against kyv
// serve on the simulator (real PostgreSQL in its guests, the test S3 store,
// the forge stand-in), signed in as the org's member (a platform admin, who
// alone may point a destination at this host) and viewer. Each journey
// prints its steps; a failure names the step that broke.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/backup/fixture.h"
#include "kyv_core/org.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/web.h"
#include "serve_support.h"
#include "support/forge_standin.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/rgw_cluster.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Serve;
using daemon_test::shell_quote;

constexpr const char* kDataPassword = "a long enough password 1";

#ifdef KYV_WEB_NODE_MODULES
class WebData : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kyv_server::web::builtin_assets().empty()) GTEST_SKIP() << "built without the web interface";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's guests";
    sim_.add_image({"base"});
    kyv_apps::backup::testing::add_database_images(sim_);
    auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
    auto org = kyv_core::org::OrgId::default_org();
    store->ensure_org(org);
    for (auto [email, role, admin] : {std::tuple{"ops@example.com", kyv_server::auth::Role::Member, true},
                                      std::tuple{"viewer@example.com", kyv_server::auth::Role::Viewer, false}}) {
      auto u = store->create_user(email, email, std::string(kDataPassword), admin);
      store->set_member(org, u.id, role);
    }
    fs::create_directories(serve_.state() / "dns");
    origin_ = fmt::format("http://localhost:{}", serve_.port());
  }

  void start(std::vector<std::string> args) {
    args.insert(args.end(), {"--public-url", origin_});
    ASSERT_TRUE(serve_.start(args)) << serve_.err();
    auto r = serve_.curl_unix("POST", "/api/v1/tools/project_create", nlohmann::json{{"name", "shop"}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Runs one journey of web/tests and checks its report: every step done,
  // no console error, page error or policy violation, no axe violation.
  nlohmann::json run(const std::string& script, const std::string& args) {
    auto r = kyv_test::run_command(fmt::format("node {}/web/tests/{} {} {} {} {} 2>&1", kyv_test::source_dir().string(),
                                               script, origin_, KYV_WEB_NODE_MODULES, KYV_WEB_SHOTS, args));
    std::cout << r.out.substr(0, r.out.rfind("{\"ok\"")) << std::flush;
    EXPECT_EQ(r.status, 0) << r.out;
    const auto at = r.out.rfind("{\"ok\"");
    if (at == std::string::npos) {
      ADD_FAILURE() << r.out;
      return nlohmann::json::object();
    }
    auto got = nlohmann::json::parse(r.out.substr(at));
    EXPECT_TRUE(got["ok"].get<bool>()) << got["failed"] << "\nsteps: " << got["steps"].dump() << "\n" << serve_.err();
    EXPECT_EQ(got["problems"], nlohmann::json::array()) << got["problems"].dump(2);
    EXPECT_EQ(got["axe"], nlohmann::json::array()) << got["axe"].dump(2);
    return got;
  }

  kyv_test::Sim sim_;
  Serve serve_{sim_};
  std::string origin_;
};

// A PostgreSQL database from the new-app page to a restore, and the viewer
// beside it on the same tabs.
TEST_F(WebData, ADatabaseIsMadeRunBackedUpAndRestoredAndAViewerOnlyReads) {
  start({});
  const auto& rgw = kyv_test::shared_rgw();
  run("data.mjs", fmt::format("ops@example.com viewer@example.com {} {} {} {} {}", shell_quote(kDataPassword),
                              rgw.http_endpoint(), kyv_test::unique_bucket("web-data"), shell_quote(rgw.access_key),
                              shell_quote(rgw.secret_key)));
  EXPECT_EQ(serve_.err().find(rgw.secret_key), std::string::npos) << "no key value in the daemon's log";
  const auto audit = serve_.sql("SELECT details FROM audit");
  EXPECT_EQ(audit.find(rgw.secret_key), std::string::npos) << "no key value in the audit log";
}

// A git app from the forge stand-in: its webhook shown once, a push that
// deploys and a pull request that opens a preview, each seen on the page
// without a reload.
TEST_F(WebData, AGitAppDeploysOnAPushAndShowsItsPullRequestsPreview) {
  kyv_test::TempDir repos;
  const std::string sha = kyv_test::make_bare_repo(repos.path(), "acme/web", {{"Dockerfile", "FROM base\n"}});
  kyv_test::run_git(repos.path() / ".work" / "acme/web",
                    {"push", "-q", (repos.path() / "acme/web.git").string(), "HEAD:refs/pull/7/head"});
  kyv_test::ForgeStandin forge(repos.path());
  start({"--forge-ca", forge.ca_file().string(), "--allow-private-forges"});
  run("git_app.mjs", fmt::format("ops@example.com viewer@example.com {} {} {}", shell_quote(kDataPassword),
                                 forge.http_base(), sha));
  EXPECT_EQ(serve_.sql("SELECT count(*) FROM audit WHERE action = 'webhook.deploy';"), "2\n")
      << "one push and one pull request, each taken once";
}
#endif

}  // namespace

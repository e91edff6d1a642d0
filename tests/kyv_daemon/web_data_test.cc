// The web interface's database, jobs, backups and previews tabs and its
// database and git new-app forms as people use them: chromium against kyv
// serve on the simulator (real PostgreSQL in its guests, the test S3 store,
// the forge stand-in), signed in as the org's member (a platform admin, who
// alone may point a destination at this host) and viewer. Each journey
// prints its steps; a failure names the step that broke.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/backup/fixture.h"
#include "support/forge_standin.h"
#include "support/rgw_cluster.h"
#include "web_journey.h"

namespace {

#ifdef KYV_WEB_NODE_MODULES
using web_test::shell_quote;
using Role = kyv_server::auth::Role;
constexpr const char* kDataPassword = web_test::kPassword;

class WebData : public web_test::Journeys {
 protected:
  void SetUp() override {
    Journeys::SetUp();
    if (IsSkipped()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's guests";
    kyv_apps::backup::testing::add_database_images(sim_);
    accounts({{"ops@example.com", Role::Member, true}, {"viewer@example.com", Role::Viewer}});
  }

  // The daemon, and the project the journeys make their apps in.
  void start(std::vector<std::string> args) {
    Journeys::start(std::move(args));
    if (HasFatalFailure()) return;
    auto r = serve_.curl_unix("POST", "/api/v1/tools/project_create", nlohmann::json{{"name", "shop"}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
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

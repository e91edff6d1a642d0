// The web interface's backups and volumes pages as people use them:
// chromium against kyv serve on the simulator and the test S3 store,
// signed in as an org admin who is also a platform admin (who alone may
// point a destination at this host) and as a viewer. The journey prints
// its steps; a failure names the step that broke.
#include <filesystem>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/web.h"
#include "serve_support.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/rgw_cluster.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Serve;
using daemon_test::shell_quote;
using nlohmann::json;

constexpr const char* kOpsPassword = "a long enough password 1";

#ifdef KYV_WEB_NODE_MODULES
class WebOpsData : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kyv_server::web::builtin_assets().empty()) GTEST_SKIP() << "built without the web interface";
    sim_.add_image({"base"});
    auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
    auto org = kyv_core::org::OrgId::default_org();
    store->ensure_org(org);
    for (auto [email, role, admin] : {std::tuple{"ops@example.com", kyv_server::auth::Role::Admin, true},
                                      std::tuple{"viewer@example.com", kyv_server::auth::Role::Viewer, false}}) {
      auto u = store->create_user(email, email, std::string(kOpsPassword), admin);
      store->set_member(org, u.id, role);
    }
    fs::create_directories(serve_.state() / "dns");
    origin_ = fmt::format("http://localhost:{}", serve_.port());
    ASSERT_TRUE(serve_.start({"--public-url", origin_})) << serve_.err();
  }

  json tool(const std::string& name, const json& args) {
    auto r = serve_.curl_unix("POST", "/api/v1/tools/" + name, args.dump());
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    auto v = json::parse(r.body, nullptr, false);
    return v.is_discarded() ? json() : v.value("result", json());
  }

  // Runs one journey of web/tests and checks its report: every step done,
  // no console error, page error or policy violation, no axe violation.
  json run(const std::string& script, const std::string& args) {
    auto r = kyv_test::run_command(fmt::format("node {}/web/tests/{} {} {} {} {} 2>&1", kyv_test::source_dir().string(),
                                               script, origin_, KYV_WEB_NODE_MODULES, KYV_WEB_SHOTS, args));
    std::cout << r.out.substr(0, r.out.rfind("{\"ok\"")) << std::flush;
    EXPECT_EQ(r.status, 0) << r.out;
    const auto at = r.out.rfind("{\"ok\"");
    if (at == std::string::npos) {
      ADD_FAILURE() << r.out;
      return json::object();
    }
    auto got = json::parse(r.out.substr(at));
    EXPECT_TRUE(got["ok"].get<bool>()) << got["failed"] << "\nsteps: " << got["steps"].dump() << "\n" << serve_.err();
    EXPECT_EQ(got["problems"], json::array()) << got["problems"].dump(2);
    EXPECT_EQ(got["axe"], json::array()) << got["axe"].dump(2);
    return got;
  }

  kyv_test::Sim sim_;
  Serve serve_{sim_};
  std::string origin_;
};

// A destination tested and saved, a volume's snapshot taken and restored
// behind its confirmation, the staged volume discarded, and the viewer
// beside it on the same pages.
TEST_F(WebOpsData, ADestinationIsSavedAndAVolumeSnapshotRestoredAndAViewerOnlyReads) {
  ASSERT_EQ(tool("volume_create", {{"name", "files"}, {"size", "1GiB"}})["created"], true);
  const auto& rgw = kyv_test::shared_rgw();
  run("ops_data.mjs", fmt::format("ops@example.com viewer@example.com {} files {} {} {} {}", shell_quote(kOpsPassword),
                                  rgw.http_endpoint(), kyv_test::unique_bucket("web-ops"), shell_quote(rgw.access_key),
                                  shell_quote(rgw.secret_key)));
  EXPECT_EQ(serve_.err().find(rgw.secret_key), std::string::npos) << "no key value in the daemon's log";
  EXPECT_EQ(serve_.sql("SELECT details FROM audit").find(rgw.secret_key), std::string::npos)
      << "no key value in the audit log";
  // The page's double click and Enter made one restore, and its discard
  // left none staged.
  EXPECT_EQ(tool("backup_runs", {{"restores", true}})["runs"].size(), 1u);
  EXPECT_EQ(tool("volume_restore_list", json::object())["restores"], json::array());
  EXPECT_EQ(tool("volume_snapshot_list", {{"name", "files"}})["snapshots"].size(), 1u)
      << "the viewer's forced snapshot was refused";
}
#endif

}  // namespace

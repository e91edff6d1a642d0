// The web interface's backups and volumes pages as people use them:
// chromium against kyv serve on the simulator and the test S3 store,
// signed in as an org admin who is also a platform admin (who alone may
// point a destination at this host) and as a viewer. The journey prints
// its steps; a failure names the step that broke.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/rgw_cluster.h"
#include "web_journey.h"

namespace {

#ifdef KYV_WEB_NODE_MODULES
using web_test::shell_quote;
using nlohmann::json;
using Role = kyv_server::auth::Role;
constexpr const char* kOpsPassword = web_test::kPassword;

class WebOpsData : public web_test::Journeys {
 protected:
  void SetUp() override {
    Journeys::SetUp();
    if (IsSkipped()) return;
    accounts({{"ops@example.com", Role::Admin, true}, {"viewer@example.com", Role::Viewer}});
    start();
  }

  json tool(const std::string& name, const json& args) {
    auto r = serve_.curl_unix("POST", "/api/v1/tools/" + name, args.dump());
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    auto v = json::parse(r.body, nullptr, false);
    return v.is_discarded() ? json() : v.value("result", json());
  }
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

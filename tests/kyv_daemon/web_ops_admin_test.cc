// The web interface's operations pages as people use them: chromium inside
// the daemon's namespace against kyv serve on the simulator, an org owner
// who is also a platform admin making and removing a workspace, reading the
// audit log, making a token and a secret; a viewer beside them. Each
// journey prints its steps; a failure names the step that broke.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "web_journey.h"

namespace {

#ifdef KYV_WEB_NODE_MODULES
using web_test::kPassword;
using web_test::shell_quote;
using kyv_server::auth::Role;
using nlohmann::json;

class WebOpsAdmin : public web_test::Journeys {
 protected:
  void SetUp() override {
    Journeys::SetUp();
    if (IsSkipped()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's bridges and guests";
    if (kyv_test::run_command("command -v tmux").status != 0) GTEST_SKIP() << "tmux is not installed";
    if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    {
      auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
      const auto acme = kyv_core::org::OrgId::parse("acme");
      store->ensure_org(acme);
      auto admin = store->create_user("admin@example.com", "admin@example.com", std::string(kPassword), true);
      store->set_member(acme, admin.id, Role::Owner);
      auto viewer = store->create_user("viewer@example.com", "viewer@example.com", std::string(kPassword), false);
      store->set_member(acme, viewer.id, Role::Viewer);
    }
    start_in_netns();
    if (HasFatalFailure()) return;
    ASSERT_EQ(serve_.curl_unix("POST", "/api/v1/tools/org_create", json{{"org", "acme"}}.dump()).status, 200);
    // The workspace image carries herdr (our stand-in over tmux), so its
    // terminal sessions are named ones.
    std::ifstream in(kyv_test::source_dir() / "tools/herdr-standin/herdr");
    std::stringstream herdr;
    herdr << in.rdbuf();
    auto r = sim_.request("POST", "/sim/images",
                          json{{"aliases", {"dev-herdr"}},
                               {"type", "container"},
                               {"files", {{{"path", "/usr/local/bin/herdr"}, {"content", herdr.str()}, {"mode", 0755}}}}}
                              .dump());
    ASSERT_LT(r.status, 300) << r.body;
  }
};

// The owner's journey (workspace, audit, token, secret, host and servers),
// the viewer's beside it, and the secret set again by keyboard alone.
TEST_F(WebOpsAdmin, AnOwnerRunsTheOrgAndAViewerOnlyReads) {
  run("ops_admin.mjs", fmt::format("admin@example.com viewer@example.com {}", shell_quote(kPassword)));
  // What the journey left behind, as the daemon sees it.
  auto ws = serve_.curl_unix("POST", "/api/v1/tools/workspace_list", json{{"org", "acme"}}.dump());
  ASSERT_EQ(ws.status, 200) << ws.body;
  EXPECT_TRUE(json::parse(ws.body)["result"]["workspaces"].empty()) << ws.body;
  auto secrets = serve_.curl_unix("POST", "/api/v1/tools/secret_list", json{{"org", "acme"}}.dump());
  ASSERT_EQ(secrets.status, 200) << secrets.body;
  const json listed = json::parse(secrets.body);
  std::vector<std::string> names;
  for (const auto& s : listed["result"]["secrets"]) names.push_back(s["name"]);
  // The one set by keyboard stays; the one the journey deleted is gone.
  EXPECT_EQ(names, std::vector<std::string>{"typed_key"}) << secrets.body;
}
#endif

}  // namespace

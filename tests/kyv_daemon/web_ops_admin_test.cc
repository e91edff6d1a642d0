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

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/web.h"
#include "serve_support.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Serve;
using daemon_test::shell_quote;
using kyv_server::auth::Role;
using nlohmann::json;

constexpr const char* kPassword = "a long enough password 1";

#ifdef KYV_WEB_NODE_MODULES
class WebOpsAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kyv_server::web::builtin_assets().empty()) GTEST_SKIP() << "built without the web interface";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's bridges and guests";
    if (kyv_test::run_command("command -v tmux").status != 0) GTEST_SKIP() << "tmux is not installed";
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    netns_ = sim_.get("/sim/netns").at("path");
    {
      auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
      const auto acme = kyv_core::org::OrgId::parse("acme");
      store->ensure_org(acme);
      auto admin = store->create_user("admin@example.com", "admin@example.com", std::string(kPassword), true);
      store->set_member(acme, admin.id, Role::Owner);
      auto viewer = store->create_user("viewer@example.com", "viewer@example.com", std::string(kPassword), false);
      store->set_member(acme, viewer.id, Role::Viewer);
    }
    fs::create_directories(serve_.state() / "dns");
    serve_.wrapper = {"/usr/bin/nsenter", "--net=" + netns_};
    port_ = kyv_test::free_port();
    origin_ = fmt::format("http://localhost:{}", port_);
    ASSERT_TRUE(serve_.start({"--listen", fmt::format("127.0.0.1:{}", port_), "--public-url", origin_}, false))
        << serve_.err();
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

  // Runs one journey of web/tests in the daemon's namespace and checks its
  // report: every step done, no console error, page error or policy
  // violation, no axe violation.
  json run(const std::string& script, const std::string& args) {
    auto r = kyv_test::run_command(fmt::format("nsenter --net={} node {}/web/tests/{} {} {} {} {} 2>&1", netns_,
                                               kyv_test::source_dir().string(), script, origin_, KYV_WEB_NODE_MODULES,
                                               KYV_WEB_SHOTS, args));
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
  std::string netns_;
  std::string origin_;
  int port_ = 0;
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

// The web interface's project and app pages as people use them: chromium
// against kyv serve on the simulator, signed in as the org's member and
// viewer (accounts made in the store before the daemon starts). Each
// journey prints its steps; a failure names the step that broke.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/web.h"
#include "serve_support.h"
#include "support/local_server.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Serve;
using daemon_test::shell_quote;

constexpr const char* kAppsPassword = "a long enough password 1";

#ifdef KYV_WEB_NODE_MODULES
class WebApps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kyv_server::web::builtin_assets().empty()) GTEST_SKIP() << "built without the web interface";
    // The apps run the host's image "base" (an image with no registry
    // prefix is one already on the host), so no registry is needed.
    sim_.add_image({"base"});
    auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
    auto org = kyv_core::org::OrgId::default_org();
    store->ensure_org(org);
    for (auto [email, role] : {std::pair{"member@example.com", kyv_server::auth::Role::Member},
                               std::pair{"viewer@example.com", kyv_server::auth::Role::Viewer}}) {
      auto u = store->create_user(email, email, std::string(kAppsPassword), false);
      store->set_member(org, u.id, role);
    }
    fs::create_directories(serve_.state() / "dns");
    origin_ = fmt::format("http://localhost:{}", serve_.port());
    ASSERT_TRUE(serve_.start({"--public-url", origin_})) << serve_.err();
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

// The member's journey from a new project to a deleted app, and the
// viewer's beside it on the same pages.
TEST_F(WebApps, AMemberRunsAnImageAppAndAViewerOnlyReads) {
  run("apps.mjs", fmt::format("member@example.com viewer@example.com {}", shell_quote(kAppsPassword)));
}

TEST_F(WebApps, TheImageAppJourneyWorksWithTheKeyboardAlone) {
  run("apps_keyboard.mjs", fmt::format("member@example.com {}", shell_quote(kAppsPassword)));
}
#endif

}  // namespace

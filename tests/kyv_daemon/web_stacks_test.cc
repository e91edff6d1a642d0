// The web interface's stack pages as people use them: chromium against kyv
// serve on the simulator, signed in as the org's member, viewer and admin
// (accounts made in the store before the daemon starts). Each journey
// prints its steps; a failure names the step that broke.
#include <filesystem>
#include <fstream>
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

constexpr const char* kPassword = "a long enough password 1";

#ifdef KYV_WEB_NODE_MODULES
class WebStacks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kyv_server::web::builtin_assets().empty()) GTEST_SKIP() << "built without the web interface";
    sim_.add_image({"base"});
    auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
    auto org = kyv_core::org::OrgId::default_org();
    store->ensure_org(org);
    for (auto [email, role] : {std::pair{"member@example.com", kyv_server::auth::Role::Member},
                               std::pair{"viewer@example.com", kyv_server::auth::Role::Viewer},
                               std::pair{"admin@example.com", kyv_server::auth::Role::Admin}}) {
      auto u = store->create_user(email, email, std::string(kPassword), false);
      store->set_member(org, u.id, role);
    }
    fs::create_directories(serve_.state() / "dns");
    origin_ = fmt::format("http://localhost:{}", serve_.port());
    ASSERT_TRUE(serve_.start({"--public-url", origin_})) << serve_.err();
  }

  // Runs one journey of web/tests and checks its report: every step done,
  // no console error, page error or policy violation, no axe violation.
  nlohmann::json run(const std::string& script, const std::string& args) {
    auto r = kyv_test::run_command(fmt::format("node {}/web/tests/{} {} {} {} {} 2>&1", kyv_test::source_dir().string(), script,
                                               origin_, KYV_WEB_NODE_MODULES, KYV_WEB_SHOTS, args));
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
    std::cout << script << " timings: " << got["timings"].dump() << "\n";
    return got;
  }

  kyv_test::Sim sim_;
  Serve serve_{sim_};
  std::string origin_;
};

// The member's journey, the viewer's beside it on the same stack, and a
// shell in a replica.
TEST_F(WebStacks, AMemberDeploysAndAViewerOnlyReads) {
  const int port = kyv_test::free_port();
  run("stacks.mjs", fmt::format("member@example.com viewer@example.com {} {}", shell_quote(kPassword), port));
}

TEST_F(WebStacks, LiveUpdatesPauseWhenHiddenBackOffAndEndWithTheSession) {
  run("live.mjs", fmt::format("member@example.com {}", shell_quote(kPassword)));
}

TEST_F(WebStacks, TheDeployJourneyWorksWithTheKeyboardAlone) {
  run("keyboard.mjs", fmt::format("admin@example.com {}", shell_quote(kPassword)));
}

// 40 services × 3 replicas on the page while 20 events a second arrive for
// a minute: the feed holds its 500 events for the last 32 s, in which a
// page that kept every event would grow by some 640 rows. The
// real service's two replicas each print 6 MB first, for the log view.
TEST_F(WebStacks, ALargeStackStaysResponsiveUnderEvents) {
  const char* one =
      "services:\n"
      "  svc00:\n"
      "    image: base\n"
      "    command: [\"sh\", \"-c\", 'seq 1 6000 | while read i; do printf \"%05d %01000d\\n\" $$i 0; done; sleep infinity']\n"
      "    deploy:\n"
      "      replicas: 2\n";
  auto deployed = serve_.curl_unix(
      "POST", "/api/v1/tools/stack_deploy",
      nlohmann::json{{"name", "big"}, {"compose", one}, {"wait", true}, {"timeout", "3m"}}.dump());
  ASSERT_EQ(deployed.status, 200) << deployed.body;
  run("busy_stack.mjs",
      fmt::format("member@example.com {} {} 60", shell_quote(kPassword), shell_quote(serve_.socket().string())));
}
#endif

}  // namespace

// The web interface's monitors and notifications pages as people use them:
// chromium against kyv serve on the simulator, signed in as the org's
// member and viewer (accounts made in the store before the daemon starts),
// with aiosmtpd receiving the channel's mail. The journey runs the
// monitored HTTP server itself, so it can stop it mid-way.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/web.h"
#include "serve_support.h"
#include "support/local_server.h"
#include "support/notify_peers.h"
#include "support/paths.h"
#include "support/poll.h"

// A named namespace: in a unity group this file meets others' file-local names.
namespace web_ops_watch_test {

namespace fs = std::filesystem;
using daemon_test::Serve;
using daemon_test::shell_quote;
using ::testing::HasSubstr;

constexpr const char* kOpsPassword = "a long enough password 1";

#ifdef KYV_WEB_NODE_MODULES
class WebOpsWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kyv_server::web::builtin_assets().empty()) GTEST_SKIP() << "built without the web interface";
    auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
    auto org = kyv_core::org::OrgId::default_org();
    store->ensure_org(org);
    for (auto [email, role] : {std::pair{"member@example.com", kyv_server::auth::Role::Member},
                               std::pair{"viewer@example.com", kyv_server::auth::Role::Viewer}}) {
      auto u = store->create_user(email, email, std::string(kOpsPassword), false);
      store->set_member(org, u.id, role);
    }
    fs::create_directories(serve_.state() / "dns");
    origin_ = fmt::format("http://localhost:{}", serve_.port());
    ASSERT_TRUE(serve_.start({"--public-url", origin_})) << serve_.err();
    // The monitored server and the mail receiver are on loopback, which
    // monitors and channels reach only when the platform allows it.
    auto allowed = serve_.curl_unix("POST", "/api/v1/tools/notification_settings", R"({"allow_private_targets": true})");
    ASSERT_EQ(allowed.status, 200) << allowed.body;
  }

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

// The member watches a site go down and gets the mail; the viewer only
// reads, and a forced change shows the refusal.
TEST_F(WebOpsWatch, AMonitorGoesDownOnThePageAndItsMailIsDelivered) {
  kyv_test::notify::Smtp mail("plain", "none");
  const int site = kyv_test::free_port();
  run("ops_watch.mjs", fmt::format("member@example.com viewer@example.com {} {} {}", shell_quote(kOpsPassword), site,
                                   mail.port()));
  // The receiver got the test message and the monitor's down notification.
  ASSERT_TRUE(kyv_test::eventually([&] { return mail.messages().size() >= 2; })) << serve_.err();
  bool down = false;
  for (const auto& m : mail.messages()) {
    if (m.value("subject", "").find("monitor.down") != std::string::npos) down = true;
  }
  EXPECT_TRUE(down) << nlohmann::json(mail.messages()).dump(1);
  EXPECT_THAT(serve_.err(), HasSubstr("Monitor web is DOWN"));
}
#endif

}  // namespace web_ops_watch_test

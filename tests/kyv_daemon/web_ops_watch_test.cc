// The web interface's monitors and notifications pages as people use them:
// chromium against kyv serve on the simulator, signed in as the org's
// member and viewer (accounts made in the store before the daemon starts),
// with aiosmtpd receiving the channel's mail. The journey runs the
// monitored HTTP server itself, so it can stop it mid-way.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/notify_peers.h"
#include "support/poll.h"
#include "web_journey.h"

// A named namespace: in a unity group this file meets others' file-local names.
namespace web_ops_watch_test {

using ::testing::HasSubstr;
using web_test::shell_quote;
using Role = kyv_server::auth::Role;
constexpr const char* kOpsPassword = web_test::kPassword;

#ifdef KYV_WEB_NODE_MODULES
class WebOpsWatch : public web_test::Journeys {
 protected:
  void SetUp() override {
    Journeys::SetUp();
    if (IsSkipped()) return;
    accounts({{"member@example.com", Role::Member}, {"viewer@example.com", Role::Viewer}});
    start();
    if (HasFatalFailure()) return;
    // The monitored server and the mail receiver are on loopback, which
    // monitors and channels reach only when the platform allows it.
    auto allowed = serve_.curl_unix("POST", "/api/v1/tools/notification_settings", R"({"allow_private_targets": true})");
    ASSERT_EQ(allowed.status, 200) << allowed.body;
  }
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

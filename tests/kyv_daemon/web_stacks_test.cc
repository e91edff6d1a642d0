// The web interface's stack pages as people use them: chromium against kyv
// serve on the simulator, signed in as the org's member, viewer and admin
// (accounts made in the store before the daemon starts). Each journey
// prints its steps; a failure names the step that broke.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "web_journey.h"

namespace {

#ifdef KYV_WEB_NODE_MODULES
using web_test::kPassword;
using web_test::shell_quote;
using Role = kyv_server::auth::Role;

class WebStacks : public web_test::Journeys {
 protected:
  void SetUp() override {
    Journeys::SetUp();
    if (IsSkipped()) return;
    accounts({{"member@example.com", Role::Member}, {"viewer@example.com", Role::Viewer}, {"admin@example.com", Role::Admin}});
    start();
  }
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

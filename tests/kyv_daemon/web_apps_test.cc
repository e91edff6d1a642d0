// The web interface's project and app pages as people use them: chromium
// against kyv serve on the simulator, signed in as the org's member and
// viewer (accounts made in the store before the daemon starts). Each
// journey prints its steps; a failure names the step that broke.
#include <string>

#include <gtest/gtest.h>

#include "web_journey.h"

namespace {

#ifdef KYV_WEB_NODE_MODULES
using web_test::shell_quote;
using Role = kyv_server::auth::Role;
constexpr const char* kAppsPassword = web_test::kPassword;

// The apps run the host's image "base" (an image with no registry prefix
// is one already on the host), so no registry is needed.
class WebApps : public web_test::Journeys {
 protected:
  void SetUp() override {
    Journeys::SetUp();
    if (IsSkipped()) return;
    accounts({{"member@example.com", Role::Member}, {"viewer@example.com", Role::Viewer}});
    start();
  }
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

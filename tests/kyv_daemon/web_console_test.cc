// The console as its owner, a member and a viewer judge it (web/tests/
// console.mjs): every page each one's menu offers and the pages those lead
// to, at phone and desktop widths, against kyv serve on the simulator with
// a stack, an app, a sandbox, a workspace, a volume, a monitor and a job in
// the org. The journey prints its steps; a failure names the step that
// broke.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_core/json_parse.h"
#include "web_journey.h"

namespace {

#ifdef KYV_WEB_NODE_MODULES
using web_test::kPassword;
using web_test::shell_quote;
using kyv_server::auth::Role;
using nlohmann::json;

class WebConsole : public web_test::Journeys {
 protected:
  void SetUp() override {
    Journeys::SetUp();
    if (IsSkipped()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's bridges and guests";
    if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    // The owner is a platform admin, as the first admin made at /setup is.
    accounts({{"admin@example.com", Role::Owner, true},
              {"member@example.com", Role::Member},
              {"viewer@example.com", Role::Viewer}});
    start_in_netns();
    if (HasFatalFailure()) return;
    // A stack deployed as text (its comment and its literal $$ kept), one
    // deployed with a variable (kept only as it resolved), an app of a
    // project deployed, a sandbox, a workspace, a volume, a monitor of the
    // daemon's own health and a job run once.
    call("stack_deploy", {{"name", "shop"},
                          {"compose",
                           "# the shop's one service\n"
                           "services:\n"
                           "  web:\n"
                           "    image: base\n"
                           "    command: [\"sh\", \"-c\", \"echo home is $$HOME; sleep infinity\"]\n"
                           "    deploy:\n"
                           "      replicas: 2\n"},
                          {"wait", true},
                          {"timeout", "3m"}});
    call("stack_deploy", {{"name", "greeter"},
                          {"compose",
                           "services:\n"
                           "  hello:\n"
                           "    image: base\n"
                           "    command: [\"sh\", \"-c\", \"echo ${GREETING}; sleep infinity\"]\n"},
                          {"vars", {{"GREETING", "hello"}}},
                          {"wait", true},
                          {"timeout", "3m"}});
    call("project_create", {{"name", "store"}});
    call("app_create", {{"project", "store"},
                        {"name", "who"},
                        {"source", {{"image", "base"}}},
                        {"command", {"sleep", "infinity"}}});
    call("app_deploy", {{"name", "who"}, {"wait", true}, {"timeout", "3m"}});
    call("sandbox_create", {{"spec", "container_name: box1\nimage: base\n"}});
    call("workspace_create", {{"name", "ws1"}, {"image", "base"}});
    call("volume_create", {{"name", "data1"}});
    call("notification_settings", {{"allow_private_targets", true}});
    call("monitor_create", {{"name", "web"},
                            {"type", "http"},
                            {"url", fmt::format("{}/healthz", origin_)},
                            {"interval", 30}});
    call("job_create", {{"name", "tick"},
                        {"target", {{"app", "who"}}},
                        {"command", {"true"}},
                        {"schedule", "@daily"}});
    call("job_run", {{"name", "tick"}, {"wait", true}});
    invitation_ = call("invitation_create", {{"email", "newcomer@example.com"}, {"role", "viewer"}})["token"];
  }

  // A tool on the daemon's socket, in the default org; its result.
  json call(const std::string& tool, const json& args) {
    auto r = serve_.curl_unix("POST", "/api/v1/tools/" + tool, args.dump());
    EXPECT_EQ(r.status, 200) << tool << ": " << r.body;
    auto got = kyv_core::json_parse::parse_or_discarded(r.body);
    return got.is_object() && got.contains("result") ? got["result"] : json();
  }

  std::string invitation_;

  void journey(const char* part) {
    run("console.mjs", fmt::format("admin@example.com member@example.com viewer@example.com {} {} {}",
                                    shell_quote(kPassword), shell_quote(invitation_), part));
  }
};

// The owner (a platform admin) on every page, the menu, the host, the
// servers, the stacks list, the audit log, the overview, the editor and a
// monitor.
TEST_F(WebConsole, TheOwnerMeetsEveryPageAtPhoneAndDesktopWidths) { journey("owner"); }

// A member's and a viewer's pages and what each may do there; the sign-in
// pages for nobody; every tool sent only what it publishes.
TEST_F(WebConsole, AMemberAndAViewerMeetOnlyWhatTheirRoleMayUse) { journey("others"); }
#endif

}  // namespace

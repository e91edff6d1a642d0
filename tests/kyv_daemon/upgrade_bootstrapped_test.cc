// server_upgrade of a machine that server_add bootstrapped: the agent, its
// unit and its upgrade helper are what the install script put there, run
// by the simulator's systemd stand-in (the helper's path unit, its oneshot
// service and its own 120-second window), so nothing of the upgrade is
// played by the test.
#include <gtest/gtest.h>

#include "bootstrapped_box.h"
#include "support/agent_upgrade.h"

namespace {

using nlohmann::json;

class BootstrappedUpgrade : public kyv_test::AgentUpgrade<daemon_test::BareBox> {
 protected:
  BootstrappedUpgrade() : AgentUpgrade("box1") {}
  path root() const override { return box_root(); }
};

TEST_F(BootstrappedUpgrade, AnotherBuildIsConfirmedAndAnUnconfirmedOneRolledBack) {
  Builds b;
  add_with_builds(b);
  if (HasFatalFailure()) return;
  {
    const auto [status, answer] = tool("server_upgrade", {{"name", "box1"}, {"kyv_binary", b.next.string()}});
    ASSERT_EQ(status, 200) << answer << control_.err();
    EXPECT_EQ(answer, json({{"name", "box1"},
                            {"upgraded", true},
                            {"from", {{"kyv", "1.8.0"}, {"build", b.first}}},
                            {"to", {{"kyv", "1.8.0"}, {"build", b.installed}}}}));
    EXPECT_EQ(tool("server_show", {{"name", "box1"}}).second["kyv_version"], "1.8.0");
    expect_confirmed(b);
    if (HasFatalFailure()) return;
  }
  expect_unconfirmed_rolled_back(b);
}

}  // namespace

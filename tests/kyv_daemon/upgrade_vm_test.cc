// server_upgrade of an org's dedicated VM: the binary goes in through
// incusd's file API and a root script run through the VM's guest agent
// hands it to the upgrade helper the VM's install put there, which the
// guest's systemd stand-in runs (its path unit, its oneshot service and its
// own 120-second window), so nothing of the upgrade is played by the test.
#include <gtest/gtest.h>

#include <algorithm>

#include "bootstrapped_vm.h"
#include "support/agent_upgrade.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class BootstrappedVmUpgrade : public kyv_test::AgentUpgrade<daemon_test::DedicatedVm> {
 protected:
  BootstrappedVmUpgrade() : AgentUpgrade("vm-acme") {}
  path root() const override { return vm_root(); }
  // The tails of what the VM's systemd stand-in keeps of the agent and its
  // helper (their journals and states).
  std::string context() const override {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(vm_root() / "var/lib/incusd-sim-systemd", ec)) {
      if (!e.is_regular_file() || e.path().string().find("kyv-agent") == std::string::npos) continue;
      const std::string text = slurp(e.path());
      out += "\n== " + e.path().filename().string() + "\n" + text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    }
    return out;
  }
};

TEST_F(BootstrappedVmUpgrade, AnotherBuildIsConfirmedAndAnUnconfirmedOneRolledBack) {
  Builds b;
  add_with_builds(b);
  if (HasFatalFailure()) return;
  {
    // Every server in turn, the VM among them: it is upgraded, not failed.
    const auto [status, answer] = tool("server_upgrade", {{"all", true}, {"kyv_binary", b.next.string()}});
    ASSERT_EQ(status, 200) << answer << slurp(staging() / "result") << context();
    EXPECT_EQ(answer, json({{"servers",
                             {{{"name", "vm-acme"},
                               {"upgraded", true},
                               {"from", {{"kyv", "1.8.0"}, {"build", b.first}}},
                               {"to", {{"kyv", "1.8.0"}, {"build", b.installed}}}}}},
                            {"failed", 0}}))
        << context();
    expect_confirmed(b);
    if (HasFatalFailure()) return;
    // Pushed into the VM through incusd, and gone once handed over.
    const auto pushed = sim_.requests("POST", "/1.0/instances/vm-acme/files");
    EXPECT_TRUE(std::any_of(pushed.begin(), pushed.end(), [](const json& r) {
      return r.value("path", "").find("kyv-agent.upgrade") != std::string::npos;
    }));
    EXPECT_FALSE(fs::exists(vm_root() / "root/kyv-agent.upgrade"));
  }
  expect_unconfirmed_rolled_back(b);
}

}  // namespace

// server_upgrade of an org's dedicated VM: the binary goes in through
// incusd's file API and a root script run through the VM's guest agent
// hands it to the upgrade helper the VM's install put there, which the
// guest's systemd stand-in runs (its path unit, its oneshot service and its
// own 120-second window), so nothing of the upgrade is played by the test.
#include <gtest/gtest.h>

#include <fstream>

#include "bootstrapped_vm.h"
#include "kyv_server/servers/bootstrap.h"
#include "kyv_server/servers/upgrade.h"

namespace {

namespace fs = std::filesystem;
namespace servers = kyv_server::servers;
using nlohmann::json;

class BootstrappedVmUpgrade : public daemon_test::DedicatedVm {
 protected:
  fs::path staging() const { return vm_root() / "var/lib/kyv/state/upgrade"; }
  json result() const { return kyv_core::json_parse::parse_or_discarded(slurp(staging() / "result")); }
  // The build the server's last heartbeat reported, as server_show has it.
  std::string shown_build() {
    const json shown = tool("server_show", {{"name", "vm-acme"}}).second;
    const json::json_pointer build("/health/heartbeat/build");
    return shown.contains(build) && shown[build].is_string() ? shown[build].get<std::string>() : shown.dump();
  }
  // The tails of what the VM's systemd stand-in keeps of the agent and its
  // helper (their journals and states), for failure messages.
  std::string journals() const {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(vm_root() / "var/lib/incusd-sim-systemd", ec)) {
      if (!e.is_regular_file() || e.path().string().find("kyv-agent") == std::string::npos) continue;
      const std::string text = slurp(e.path());
      out += "\n== " + e.path().filename().string() + "\n" + text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    }
    return out;
  }
  kyv_test::TempDir files_;
};

TEST_F(BootstrappedVmUpgrade, AnotherBuildIsConfirmedAndAnUnconfirmedOneRolledBack) {
  const json view = add();
  ASSERT_EQ(view["state"], "done") << view.dump(2) << control_.err() << standins();
  const std::string first = servers::upgrade::file_sha256(kyv_test::kyv_binary());

  // A kyv of this tree small enough to stage (built without the
  // sanitizers): another build id that still runs.
  const fs::path next = kyv_test::stageable_kyv_binary();
  ASSERT_TRUE(fs::is_regular_file(next)) << "no " << next << ": build the target kyv_stageable";
  const std::string installed = servers::upgrade::file_sha256(next);
  ASSERT_NE(installed, first);
  {
    // Every server in turn, the VM among them: it is upgraded, not failed.
    const auto [status, answer] = tool("server_upgrade", {{"all", true}, {"kyv_binary", next.string()}});
    ASSERT_EQ(status, 200) << answer << slurp(staging() / "result") << journals();
    EXPECT_EQ(answer, json({{"servers",
                             {{{"name", "vm-acme"},
                               {"upgraded", true},
                               {"from", {{"kyv", "1.8.0"}, {"build", first}}},
                               {"to", {{"kyv", "1.8.0"}, {"build", installed}}}}}},
                            {"failed", 0}}))
        << journals();
    EXPECT_EQ(shown_build(), installed);
    ASSERT_TRUE(kyv_test::eventually([&] { return result().value("state", "") == "done"; },
                                     std::chrono::seconds(60)))
        << slurp(staging() / "result");
    EXPECT_EQ(result()["sha256"], installed);
    EXPECT_EQ(result()["message"], "upgraded");
    EXPECT_EQ(servers::upgrade::file_sha256(usr_local() / "bin/kyv"), installed);
    EXPECT_EQ(servers::upgrade::file_sha256(usr_local() / "bin/kyv.prev"), first);
    // Pushed into the VM through incusd, and gone once handed over.
    const auto pushed = sim_.requests("POST", "/1.0/instances/vm-acme/files");
    EXPECT_TRUE(std::any_of(pushed.begin(), pushed.end(), [](const json& r) {
      return r.value("path", "").find("kyv-agent.upgrade") != std::string::npos;
    }));
    EXPECT_FALSE(fs::exists(vm_root() / "root/kyv-agent.upgrade"));
    EXPECT_FALSE(fs::exists(staging() / "kyv.new"));
  }

  // An executable that runs `--version` but is no agent: the helper
  // installs it, the agent never comes back, and when the helper's window
  // has passed it puts the previous binary back. The control plane's
  // rollback wait sees the agent answer again, unless the helper's copies
  // and the agent's start take it past the wait: then the error says the
  // helper will restore it, and the heartbeats that follow show that it did.
  fs::copy_file("/bin/true", files_.path() / "true");
  const std::string sha = servers::bootstrap::sha256_hex(slurp("/bin/true"));
  const auto [status, answer] =
      tool("server_upgrade", {{"name", "vm-acme"}, {"kyv_binary", (files_.path() / "true").string()}});
  EXPECT_NE(status, 200);
  const std::string text = answer.dump();
  EXPECT_NE(text.find("upgrade server vm-acme failed: the agent did not answer with the new build within 100s ("),
            std::string::npos)
      << text;
  if (text.find("; the server restored its previous binary and answers again (kyv 1.8.0, build " +
                installed.substr(0, 12) + ")") == std::string::npos) {
    EXPECT_NE(text.find("; its upgrade helper restores the previous binary 120s after the restart: check `kyv "
                        "server show vm-acme`"),
              std::string::npos)
        << text << slurp(staging() / "result");
  }
  const json::json_pointer state("/health/heartbeat/upgrade/last/state");
  json shown;
  EXPECT_TRUE(kyv_test::eventually(
      [&] {
        shown = tool("server_show", {{"name", "vm-acme"}}).second;
        return shown.contains(state) && shown[state] == "rolled_back";
      },
      std::chrono::seconds(180), std::chrono::seconds(1)))
      << shown << slurp(staging() / "result");
  const json last = result();
  EXPECT_EQ(last["state"], "rolled_back") << last;
  EXPECT_EQ(last["sha256"], sha);
  EXPECT_EQ(last["message"], "the new agent was not confirmed within 120 s: the previous binary is back");
  EXPECT_EQ(servers::upgrade::file_sha256(usr_local() / "bin/kyv"), installed);
  EXPECT_EQ(shown_build(), installed);
}

}  // namespace

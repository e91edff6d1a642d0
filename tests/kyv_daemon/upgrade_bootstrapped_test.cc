// server_upgrade of a machine that server_add bootstrapped: the agent, its
// unit and its upgrade helper are what the install script put there, run
// by the simulator's systemd stand-in (the helper's path unit, its oneshot
// service and its own 120-second window), so nothing of the upgrade is
// played by the test.
#include <gtest/gtest.h>

#include <fstream>

#include "bootstrapped_box.h"
#include "kyv_server/servers/bootstrap.h"
#include "kyv_server/servers/upgrade.h"

namespace {

namespace fs = std::filesystem;
namespace servers = kyv_server::servers;
using nlohmann::json;

class BootstrappedUpgrade : public daemon_test::BareBox {
 protected:
  fs::path staging() const { return box_root() / "var/lib/kyv/state/upgrade"; }
  json result() const { return kyv_core::json_parse::parse_or_discarded(slurp(staging() / "result")); }
  // The build the server's last heartbeat reported, as server_show has it.
  std::string shown_build() {
    const json shown = tool("server_show", {{"name", "box1"}}).second;
    const json* b = &shown;
    for (const char* k : {"health", "heartbeat", "build"}) {
      if (!b->is_object() || !b->contains(k)) return shown.dump();
      b = &(*b)[k];
    }
    return b->is_string() ? b->get<std::string>() : shown.dump();
  }
  kyv_test::TempDir files_;
};

TEST_F(BootstrappedUpgrade, AnotherBuildIsConfirmedAndAnUnconfirmedOneRolledBack) {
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
    const auto [status, answer] = tool("server_upgrade", {{"name", "box1"}, {"kyv_binary", next.string()}});
    ASSERT_EQ(status, 200) << answer << control_.err();
    EXPECT_EQ(answer, json({{"name", "box1"},
                            {"upgraded", true},
                            {"from", {{"kyv", "1.8.0"}, {"build", first}}},
                            {"to", {{"kyv", "1.8.0"}, {"build", installed}}}}));
    EXPECT_EQ(tool("server_show", {{"name", "box1"}}).second["kyv_version"], "1.8.0");
    EXPECT_EQ(shown_build(), installed);
    ASSERT_TRUE(kyv_test::eventually([&] { return result().value("state", "") == "done"; },
                                     std::chrono::seconds(60)))
        << slurp(staging() / "result");
    EXPECT_EQ(result()["sha256"], installed);
    EXPECT_EQ(result()["message"], "upgraded");
    EXPECT_EQ(servers::upgrade::file_sha256(usr_local() / "bin/kyv"), installed);
    EXPECT_EQ(servers::upgrade::file_sha256(usr_local() / "bin/kyv.prev"), first);
    EXPECT_FALSE(fs::exists(staging() / "kyv.new"));
  }

  // An executable that runs `--version` but is no agent: the helper
  // installs it, the agent never comes back, and when the helper's window
  // has passed it puts the previous binary back. The control plane's
  // rollback wait sees the agent answer again, unless the helper's copies
  // of a binary this large and the agent's start take it past the wait:
  // then the error says the helper will restore it, and the heartbeats
  // that follow show that it did.
  fs::copy_file("/bin/true", files_.path() / "true");
  const std::string sha = servers::bootstrap::sha256_hex(slurp("/bin/true"));
  const auto [status, answer] =
      tool("server_upgrade", {{"name", "box1"}, {"kyv_binary", (files_.path() / "true").string()}});
  EXPECT_NE(status, 200);
  const std::string text = answer.dump();
  EXPECT_NE(text.find("upgrade server box1 failed: the agent did not answer with the new build within 100s ("),
            std::string::npos)
      << text;
  if (text.find("; the server restored its previous binary and answers again (kyv 1.8.0, build " +
                installed.substr(0, 12) + ")") == std::string::npos) {
    EXPECT_NE(text.find("; its upgrade helper restores the previous binary 120s after the restart: check `kyv "
                        "server show box1`"),
              std::string::npos)
        << text << slurp(staging() / "result");
  }
  const json::json_pointer state("/health/heartbeat/upgrade/last/state");
  json shown;
  EXPECT_TRUE(kyv_test::eventually(
      [&] {
        shown = tool("server_show", {{"name", "box1"}}).second;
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

// server_upgrade of a bootstrapped machine, whichever kind it is (a box
// server_add made a server over SSH, an org's dedicated VM): what the test
// of each kind checks around its own upgrade call. `Machine` is the
// fixture that runs the machine and its control plane; it has add(),
// tool(), slurp(), usr_local(), standins() and control_. The machine's
// agent, its unit and its upgrade helper are what its install put there,
// run by the simulator's systemd stand-in, so nothing of the upgrade is
// played by the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "kyv_core/json_parse.h"
#include "kyv_server/servers/bootstrap.h"
#include "kyv_server/servers/upgrade.h"
#include "support/paths.h"
#include "support/poll.h"

namespace kyv_test {

template <class Machine>
class AgentUpgrade : public Machine {
 protected:
  using json = nlohmann::json;
  using path = std::filesystem::path;

  // The builds of one test: the one the machine was added with, and
  // another of this tree to upgrade to.
  struct Builds {
    std::string first;
    path next;
    std::string installed;
  };

  // `server` is the machine's name among the servers.
  explicit AgentUpgrade(std::string server) : server_(std::move(server)) {}

  // The machine's root file system.
  virtual path root() const = 0;
  // More to show when a check fails (journals, logs).
  virtual std::string context() const { return {}; }

  path staging() const { return root() / "var/lib/kyv/state/upgrade"; }
  json result() const { return kyv_core::json_parse::parse_or_discarded(this->slurp(staging() / "result")); }

  // The build the server's last heartbeat reported, as server_show has it.
  std::string shown_build() {
    const json shown = this->tool("server_show", {{"name", server_}}).second;
    const json::json_pointer build("/health/heartbeat/build");
    return shown.contains(build) && shown[build].is_string() ? shown[build].get<std::string>() : shown.dump();
  }

  // Adds the machine; `b` names its build and a kyv of this tree small
  // enough to stage (built without the sanitizers): another build id that
  // still runs.
  void add_with_builds(Builds& b) {
    const json view = this->add();
    ASSERT_EQ(view["state"], "done") << view.dump(2) << this->control_.err() << this->standins();
    b.first = kyv_server::servers::upgrade::file_sha256(kyv_test::kyv_binary());
    b.next = kyv_test::stageable_kyv_binary();
    ASSERT_TRUE(std::filesystem::is_regular_file(b.next)) << "no " << b.next << ": build the target kyv_stageable";
    b.installed = kyv_server::servers::upgrade::file_sha256(b.next);
    ASSERT_NE(b.installed, b.first);
  }

  // After an upgrade to `b.installed` that answered: the heartbeat reports
  // it, the helper confirmed it, and the previous binary is kept beside it.
  void expect_confirmed(const Builds& b) {
    using kyv_server::servers::upgrade::file_sha256;
    EXPECT_EQ(shown_build(), b.installed) << context();
    ASSERT_TRUE(kyv_test::eventually([&] { return result().value("state", "") == "done"; },
                                     std::chrono::seconds(60)))
        << this->slurp(staging() / "result") << context();
    EXPECT_EQ(result()["sha256"], b.installed);
    EXPECT_EQ(result()["message"], "upgraded");
    EXPECT_EQ(file_sha256(this->usr_local() / "bin/kyv"), b.installed);
    EXPECT_EQ(file_sha256(this->usr_local() / "bin/kyv.prev"), b.first);
    EXPECT_FALSE(std::filesystem::exists(staging() / "kyv.new"));
  }

  // An executable that runs `--version` but is no agent: the helper
  // installs it, the agent never comes back, and when the helper's window
  // has passed it puts the previous binary back. The control plane's
  // rollback wait sees the agent answer again, unless the helper's copies
  // of a binary this large and the agent's start take it past the wait:
  // then the error says the helper will restore it, and the heartbeats
  // that follow show that it did.
  void expect_unconfirmed_rolled_back(const Builds& b) {
    std::filesystem::copy_file("/bin/true", files_.path() / "true");
    const std::string sha = kyv_server::servers::bootstrap::sha256_hex(this->slurp("/bin/true"));
    const auto [status, answer] =
        this->tool("server_upgrade", {{"name", server_}, {"kyv_binary", (files_.path() / "true").string()}});
    EXPECT_NE(status, 200);
    const std::string text = answer.dump();
    EXPECT_NE(text.find("upgrade server " + server_ +
                        " failed: the agent did not answer with the new build within 100s ("),
              std::string::npos)
        << text;
    if (text.find("; the server restored its previous binary and answers again (kyv 1.8.0, build " +
                  b.installed.substr(0, 12) + ")") == std::string::npos) {
      EXPECT_NE(text.find("; its upgrade helper restores the previous binary 120s after the restart: check `kyv "
                          "server show " +
                          server_ + "`"),
                std::string::npos)
          << text << this->slurp(staging() / "result") << context();
    }
    const json::json_pointer state("/health/heartbeat/upgrade/last/state");
    json shown;
    EXPECT_TRUE(kyv_test::eventually(
        [&] {
          shown = this->tool("server_show", {{"name", server_}}).second;
          return shown.contains(state) && shown[state] == "rolled_back";
        },
        std::chrono::seconds(180), std::chrono::seconds(1)))
        << shown << this->slurp(staging() / "result") << context();
    const json last = result();
    EXPECT_EQ(last["state"], "rolled_back") << last;
    EXPECT_EQ(last["sha256"], sha);
    EXPECT_EQ(last["message"], "the new agent was not confirmed within 120 s: the previous binary is back");
    EXPECT_EQ(kyv_server::servers::upgrade::file_sha256(this->usr_local() / "bin/kyv"), b.installed);
    EXPECT_EQ(shown_build(), b.installed);
  }

  std::string server_;
  kyv_test::TempDir files_;
};

}  // namespace kyv_test

// Which replica an app terminal opens on, and a workspace shell's
// environment.
#include "kyv_daemon/terminal.h"

#include <gtest/gtest.h>

#include "kyv_core/error.h"

namespace kyv_daemon::daemon::terminal {
namespace {

using kyv_core::error::Error;
namespace ctl = kyv_core::stack::controller;

ctl::InstanceStatus replica(std::uint32_t slot, std::string status, bool in_rotation) {
  ctl::InstanceStatus i;
  i.name = "web-" + std::to_string(slot);
  i.slot = slot;
  i.status = std::move(status);
  i.in_rotation = in_rotation;
  return i;
}

TEST(TerminalReplica, ChoiceTable) {
  struct Case {
    std::string what;
    std::vector<ctl::InstanceStatus> instances;
    std::optional<std::uint32_t> slot;
    std::string want;  // the instance, or the error
  };
  std::vector<Case> cases = {
      {"in rotation beats a lower slot", {replica(1, "Running", false), replica(3, "Running", true)}, {}, "web-3"},
      {"lowest slot among equals", {replica(4, "Running", true), replica(2, "Running", true)}, {}, "web-2"},
      {"stopped ones are skipped", {replica(1, "Stopped", true), replica(2, "Running", false)}, {}, "web-2"},
      {"running in other case is not running", {replica(1, "running", true)}, {}, "web has no running replica"},
      {"none running", {}, {}, "web has no running replica"},
      {"slot named", {replica(1, "Running", true), replica(2, "Running", false)}, 2, "web-2"},
      {"slot stopped", {replica(2, "Stopped", false)}, 2, "replica 2 is stopped, not running"},
      {"slot missing", {replica(1, "Running", true)}, 5, "web has no replica 5"},
  };
  for (const auto& c : cases) {
    ctl::ServiceStatus s;
    s.service = "web";
    s.instances = c.instances;
    std::string got;
    try {
      got = pick_replica(s, "web", c.slot).name;
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(TerminalEnv, HomeOfTheWorkspaceUser) {
  EXPECT_EQ(workspace_env("root").home, "/root");
  EXPECT_EQ(workspace_env("rooter").home, "/home/rooter");
  EXPECT_EQ(workspace_env("dev").user, "dev");
  EXPECT_EQ(login_shell().size(), 3u);
}

}  // namespace
}  // namespace kyv_daemon::daemon::terminal

/*
 * Tests the wait for a sandbox to become ready. wait_ready repeats its checks until they pass or
 * the deadline is reached, and then throws NotReady with the check, a detail and the time waited.
 * Some checks run commands in the guest, so the simulator's exec log shows how often they were
 * tried. An instance that stays stopped for about 30s is started once, and if it is found stopped
 * again the wait ends early. Time is a fake clock that the wait itself advances, and
 * has_default_route is tested on its own with table text.
 */
#include "kyv_core/sandbox/readiness.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "kyv_core/clock.h"
#include "support/errors.h"

namespace kyv_core::sandbox {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Check = spec::ReadyCheck;

// The first line of the IPv4 table is skipped unread, so the cases need this heading before their
// routes. One case leaves it out, and its only route is then lost.
const std::string kRouteHead = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(DefaultRoute, ReadsBothTables) {
  const std::string v6_default_eth =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
      "00000400 00000001 00000000 00000003 eth0\n";
  // This route also has an all-zero destination and would look like a default, but it sits on lo
  // and leads nowhere, so it must not count.
  const std::string v6_unreachable_lo =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
      "ffffffff 00000001 00000000 00200200 lo\n";
  const std::string v6_link =
      "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 "
      "00000100 00000001 00000000 00000001 eth0\n";
  struct Case {
    const char* what;
    std::string v4;
    std::string v6;
    bool ready;
  };
  // An IPv4 route counts if its destination is zero and the lowest flag bit, "up", is set: 0003
  // has it and 0002 does not. Flags that are not hexadecimal and lines with too few fields are
  // passed over without an error.
  const Case cases[] = {
      {"up default", kRouteHead + "eth0\t00000000\t0101630A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "", true},
      {"flags not up", kRouteHead + "eth0\t00000000\t0101630A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", "", false},
      {"plus sign", kRouteHead + "eth0\t00000000\t0101630A\t+0003\t0\t0\t0\t00000000\t0\t0\t0\n", "", true},
      {"flags not hex", kRouteHead + "eth0\t00000000\t0101630A\tzz\t0\t0\t0\t00000000\t0\t0\t0\n", "", false},
      {"only a subnet", kRouteHead + "eth0\t0000630A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "", false},
      {"header alone is skipped", "eth0\t00000000\t0101630A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "", false},
      {"short line", kRouteHead + "eth0 00000000 0\n", "", false},
      {"ipv6 default on a device", kRouteHead, v6_default_eth, true},
      {"ipv6 unreachable on lo", kRouteHead, v6_unreachable_lo, false},
      {"ipv6 link route", kRouteHead, v6_link + v6_unreachable_lo, false},
      {"nothing at all", "", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_default_route(c.v4, c.v6), c.ready) << c.what;
}

class Readiness : public kyv_test::EngineTest {
 protected:
  void wait(const std::vector<Check>& checks, std::chrono::nanoseconds timeout, spec::ExecDefaults exec = {}) {
    wait_ready(client, "web", checks, timeout, exec, clk);
  }
  // Expects the wait to fail with NotReady and returns its details. Another kind of error is
  // recorded as a test failure and an empty value is returned, so the caller can go on without a
  // null pointer.
  error::NotReady not_ready(const std::vector<Check>& checks, std::chrono::nanoseconds timeout,
                            spec::ExecDefaults exec = {}) {
    auto e = kyv_test::error_of([&] { wait(checks, timeout, exec); });
    const auto* nr = e.get<error::NotReady>();
    if (!nr) {
      ADD_FAILURE() << e.debug();
      return {};
    }
    return *nr;
  }
  static Check command(std::vector<std::string> argv) { return Check{Check::Kind::Command, {}, std::move(argv)}; }

  clock::FakeClock clk;
};

TEST_F(Readiness, NoChecksSendNothing) {
  // No instance has been added, yet this succeeds: with nothing to check, not even the instance's
  // state is asked for.
  wait({}, 1s);
  EXPECT_TRUE(sim.log().empty());
}

TEST_F(Readiness, PassingChecksCostOneRunEach) {
  sim.add_instance("web", "default", "Running");
  // Five checks but four execs, because the default Check looks at the instance's state and runs
  // nothing in the guest.
  wait({Check{}, Check{Check::Kind::Agent, {}, {}}, Check{Check::Kind::UserExists, "debian", {}},
        Check{Check::Kind::PathWritable, "/tmp", {}}, command({"sh", "-c", "exit 0"})},
       5s);
  EXPECT_EQ(clk.slept(), 0s);
  EXPECT_EQ(sim.requests("POST", "/1.0/instances/web/exec").size(), 4u);
}

TEST_F(Readiness, TheGuestsOwnRoutingTablesShowItsDefaultRoute) {
  sim.add_instance("web", "default", "Running");
  // A timeout of 0s still allows one attempt, so a check that passes at once succeeds.
  wait({Check{Check::Kind::DefaultRoute, {}, {}}}, 0s);
  std::vector<json> commands;
  for (const auto& b : bodies("POST", "/1.0/instances/web/exec")) commands.push_back(b["command"]);
  EXPECT_EQ(commands, (std::vector<json>{{"cat", "/proc/net/route"}, {"cat", "/proc/net/ipv6_route"}}));
}

TEST_F(Readiness, AFailingCommandEndsWithNotYetAtTheDeadline) {
  sim.add_instance("web", "default", "Running");
  // Attempts at 0, 250, 500, 750 and 1000ms make the five execs counted below. The running check
  // passes and adds none.
  auto nr = not_ready({Check{}, command({"false"})}, 1s);
  EXPECT_EQ(nr.check, "command(false)");
  EXPECT_EQ(nr.detail, "not yet");
  EXPECT_GE(nr.waited, 1s);
  // The deadline is looked at after each failing attempt, every 250ms.
  EXPECT_EQ(sim.requests("POST", "/1.0/instances/web/exec").size(), 5u);
  EXPECT_EQ(error::Error(nr).message(), "sandbox web not ready after 1s: command(false) (not yet)");
}

TEST_F(Readiness, PathWritableRunsAsTheSandboxUser) {
  sim.add_instance("web", "default", "Running");
  spec::ExecDefaults as_debian;
  as_debian.user = "debian";
  as_debian.cwd = "/srv";
  as_debian.env = {{"X", "1"}};
  // With no user in the defaults the check runs as root, so the same path passes here and fails
  // for debian below.
  wait({Check{Check::Kind::PathWritable, "/root", {}}}, 0s);  // root may write there
  auto nr = not_ready({Check{Check::Kind::PathWritable, "/root", {}}}, 0s, as_debian);
  EXPECT_EQ(nr.check, "path_writable(/root)");
  EXPECT_EQ(nr.detail, "not yet");
  auto last = bodies("POST", "/1.0/instances/web/exec").back();
  // The user's name is sent as a numeric id. Of the exec defaults only the user matters to this
  // check; the directory and the environment are left out.
  EXPECT_EQ(last["user"], 1000);
  EXPECT_EQ(last.value("cwd", ""), "/home/debian");  // the user's home, not the defaults' directory
  EXPECT_FALSE(last["environment"].contains("X"));
}

TEST_F(Readiness, AnErrorKeepingACheckFromRunningIsTheDetail) {
  sim.add_instance("web", "default", "Running");
  // The command ran and answered no, which is an ordinary failure and gives the plain detail.
  auto nr = not_ready({Check{Check::Kind::UserExists, "nobody-here", {}}}, 0s);
  EXPECT_EQ(nr.detail, "not yet");
  sim.add_fault(json{{"kind", "error"}, {"method", "POST"}, {"path", "/1.0/instances/web/exec"}, {"status", 500},
                     {"message", "exec broke"}});
  // Here the command could not be run at all, so the error's text replaces "not yet" and tells the
  // caller why.
  nr = not_ready({Check{Check::Kind::Agent, {}, {}}}, 500ms);
  EXPECT_NE(nr.detail.find("exec broke"), std::string::npos) << nr.detail;
}

TEST_F(Readiness, AStoppedInstanceIsStartedOnce) {
  sim.add_instance("web");  // stopped: the agent cannot answer
  // The start is sent after the instance has been stopped for 30s, and the agent then answers
  // within a second, well before the 120s deadline.
  wait({Check{Check::Kind::Agent, {}, {}}}, 120s);
  EXPECT_EQ(bodies("PUT", "/1.0/instances/web/state"), (std::vector<json>{{{"action", "start"}, {"timeout", 30}}}));
  EXPECT_GE(clk.slept(), 30s);
  EXPECT_LT(clk.slept(), 31s);
}

TEST_F(Readiness, ARestartThatDoesNotStickEndsTheWait) {
  sim.add_instance("web");
  // The start operation fails, so the instance is still stopped after its one restart.
  sim.add_fault(json{{"kind", "op_fail"}, {"method", "PUT"}, {"path", "/1.0/instances/web/state"}});
  auto nr = not_ready({Check{}}, 600s);
  EXPECT_EQ(nr.check, "running");
  EXPECT_EQ(nr.detail,
            "instance is Stopped (it stopped while getting ready, and a restart did not stick; see `incus info "
            "--show-log web`)");
  EXPECT_EQ(sim.requests("PUT", "/1.0/instances/web/state").size(), 1u);
  // The wait ends soon after the 30s grace instead of using up its 600s.
  EXPECT_LT(nr.waited, 31s);
}

TEST_F(Readiness, AnInstanceThatCrashesAgainAfterItsRestartEndsTheWait) {
  sim.add_instance("web");
  // With no delay the instance stops again right after each start, so the start itself succeeds
  // but does not last.
  sim.add_fault(json{{"kind", "self_stop"}, {"path", "/1.0/instances/web/state"}, {"delay_ms", 0}});
  auto nr = not_ready({command({"false"})}, 600s);
  EXPECT_EQ(nr.detail,
            "instance is Stopped (it stopped while getting ready, and a restart did not stick; see `incus info "
            "--show-log web`)");
  EXPECT_EQ(bodies("PUT", "/1.0/instances/web/state"), (std::vector<json>{{{"action", "start"}, {"timeout", 30}}}));
  // The grace applies again after the restart: about 30s stopped before it and as long after it,
  // with no second start.
  EXPECT_GE(nr.waited, 60s);
}

// An instance on its way up is not one that stopped: the wait holds to its
// deadline without restarting it, however long past the stopped grace.
TEST_F(Readiness, AStartingInstanceIsNeverTakenForStopped) {
  sim.add_instance("web", "default", "Starting");
  // The 120s are four times the stopped grace, so a wait that took Starting for Stopped would have
  // sent a start by then.
  auto nr = not_ready({command({"true"})}, 120s);
  EXPECT_NE(nr.detail.find("not running"), std::string::npos) << nr.detail;
  EXPECT_TRUE(sim.requests("PUT").empty());
  EXPECT_GE(nr.waited, 120s);
}

TEST_F(Readiness, TheDeadlineWinsOverTheStoppedGrace) {
  sim.add_instance("web");
  // The 10s deadline comes before the 30s grace is over, so no start is sent and the detail says
  // nothing about a stopped instance.
  auto nr = not_ready({Check{}}, 10s);
  EXPECT_EQ(nr.detail, "not yet");
  EXPECT_TRUE(sim.requests("PUT").empty());
}

}  // namespace
}  // namespace kyv_core::sandbox

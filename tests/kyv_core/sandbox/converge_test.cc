/*
 * Runs lists of plan actions through apply() against the simulated server and checks the requests
 * that arrived, the state they left, the progress lines and the report. The creation tests inject
 * delays and hanging operations and shorten the client's timeouts, which leads a creation through
 * its retry, its grace period and the cleanup. The creation token links these steps: it is stored
 * in the instance's config, and cleanup deletes only an instance that carries it. Most waiting
 * goes through a fake clock, so tests can measure sleeps without spending the time.
 */
#include "kyv_core/sandbox/converge.h"

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "kyv_core/sandbox/ops.h"
#include "kyv_core/clock.h"
#include "kyv_core/exec.h"
#include "support/errors.h"

namespace kyv_core::sandbox {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Holds the description of a sandbox named web that tests adjust before they call run(). The
// actions say which steps to take, while desired supplies the name, the devices and the real
// config values, so both have to fit together.
class Apply : public kyv_test::EngineTest {
 protected:
  Apply() {
    fingerprint = sim.add_image({"base"});
    desired.name = "web";
    desired.image = plan::ImageSource::parse("base");
    desired.pool = "default";
    desired.profiles = {"default"};
    desired.config = {{"limits.cpu", "2"}};
    desired.devices["root"] = {{{"path", "/"}, {"pool", "default"}, {"type", "disk"}}, std::nullopt};
    desired.ready_timeout = 5s;
  }
  // The plan is named web even when a test changes desired.name; the instance that is created or
  // started is the one in desired.name. Each call adds to lines, which is not cleared between
  // runs.
  ApplyReport run(const std::vector<plan::Action>& actions) {
    return apply(client, desired, plan::SandboxPlan{"web", std::nullopt, actions}, sink, clk);
  }
  error::Error failure(const std::vector<plan::Action>& actions) {
    return kyv_test::error_of([&] { run(actions); });
  }
  // Takes the config as it stands at the time of the call and leaves the action's devices empty.
  // The request still contains the root disk, because that comes from desired.
  plan::Action create() const { return plan::CreateInstance{"base", "default", desired.config, {}, {"default"}}; }
  std::vector<json> posts() const { return bodies("POST", "/1.0/instances"); }

  std::string fingerprint;
  plan::Desired desired;
  std::vector<std::string> lines;
  std::atomic<std::size_t> said{0};  // read by helper threads while lines grows
  // The counter goes up only after the line is stored, so a count of two means that the second
  // line is already there.
  Progress sink = [this](std::string_view l) {
    lines.emplace_back(l);
    ++said;
  };
  clock::FakeClock clk;
};

TEST(CreationToken, RandomHexThenTheClocksLowBits) {
  // 24 random digits are 96 bits; the clock adds one to four more without padding, so a token is
  // 25 to 28 characters long.
  const std::regex shape("[0-9a-f]{24}[0-9a-f]{1,4}");
  std::string a = creation_token();
  std::string b = creation_token();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_TRUE(std::regex_match(b, shape)) << b;
  // Only the random part is compared, since the clock's digits could make two tokens differ on
  // their own. The check against zeros catches a buffer that was never filled.
  EXPECT_NE(a.substr(0, 24), b.substr(0, 24));
  EXPECT_NE(a.substr(0, 24), std::string(24, '0'));
}

TEST_F(Apply, ANewSandboxRunsItsStepsInOrder) {
  desired.volumes = {{"default", "data", {}, false}};
  desired.devices["port-web"] = {{{"bind", "host"}, {"connect", "udp:127.0.0.1:80"}, {"listen", "udp:127.0.0.1:41000"},
                                  {"type", "proxy"}},
                                 std::uint16_t{3}};
  // The port is given both as a device in desired and as an action with a search of 3. Creation
  // leaves that device out of its request, and the AddPort step after the start adds it.
  auto report = run({plan::CreateVolume{"default", "data", {}}, create(), plan::StartInstance{},
                     plan::AddPort{"port-web", desired.devices["port-web"].props, 3}, plan::Note{"look"}});
  EXPECT_EQ(lines, (std::vector<std::string>{"web: creating volume data on default", "web: creating from base",
                                             "web: starting", "web: port port-web listening on udp:127.0.0.1:41000",
                                             "web: note: look"}));
  EXPECT_TRUE(report.created);
  EXPECT_EQ(report.applied.size(), 5u);
  EXPECT_EQ(report.ports, (std::map<std::string, std::string>{{"port-web", "udp:127.0.0.1:41000"}}));
  EXPECT_EQ(instance("web")["status"], "Running");

  auto body = posts().at(0);
  EXPECT_EQ(body["source"], (json{{"type", "image"}, {"fingerprint", fingerprint}}));
  EXPECT_EQ(body["type"], "container");
  EXPECT_FALSE(body["devices"].contains("port-web"));  // searched ports come after the start
  EXPECT_TRUE(body["devices"].contains("root"));
  ASSERT_TRUE(body["config"].contains("user.kyv.create-token"));
  // The token in the request must be the one stored on the instance, as cleanup later compares the
  // two.
  EXPECT_EQ(instance("web")["config"]["user.kyv.create-token"], body["config"]["user.kyv.create-token"]);
  // The report repeats the actions as they were given: create_instance shows neither the root disk
  // nor the token, although the request had both. Its keys keep a fixed order of their own and are
  // not sorted.
  EXPECT_EQ(report.to_json().dump(),
            R"({"name":"web","created":true,"applied":[{"action":"create_volume","pool":"default","volume":"data","config":{}},)"
            R"({"action":"create_instance","image":"base","pool":"default","config":{"limits.cpu":"2"},"devices":{},"profiles":["default"]},)"
            R"({"action":"start_instance"},{"action":"add_port","device":"port-web","props":{"bind":"host","connect":"udp:127.0.0.1:80","listen":"udp:127.0.0.1:41000","type":"proxy"},"search":3},)"
            R"({"action":"note","message":"look"}],"ports":{"port-web":"udp:127.0.0.1:41000"},"restart_needed":[]})");
}

TEST_F(Apply, TheRootDiskGetsASizeInADiskLimitedProject) {
  // With limits.disk set on the project, the root disk is sent with an explicit size of 10GiB
  // although desired names none. In the default project, which has no such limit here, the size
  // must stay absent.
  sim.create_project("limited", json{{"limits.disk", "50GiB"}});
  client = client.in_project("limited");
  desired.profiles = {};
  run({create()});
  EXPECT_EQ(posts().at(0)["devices"]["root"], (json{{"path", "/"}, {"pool", "default"}, {"size", "10GiB"}, {"type", "disk"}}));

  client = client.in_project("default");
  desired.name = "free";
  run({create()});
  // The log still holds the first creation, so the second one is at the back.
  EXPECT_FALSE(posts().back()["devices"]["root"].contains("size"));
}

TEST_F(Apply, ChangesAreBatchedIntoOneGuardedWrite) {
  // Disk sources are real directories: the start mounts them.
  const std::string a = (sim.dir() / "a").string(), b = (sim.dir() / "b").string(), g = (sim.dir() / "g").string();
  for (const auto& d : {a, b, g}) std::filesystem::create_directories(d);
  sim.add_instance("web", "default", "Stopped", "container",
                   json{{"config", {{"limits.cpu", "1"}, {"environment.TOKEN", "old"}}},
                        {"devices", {{"old-data", {{"type", "disk"}, {"path", "/data"}, {"source", a}}},
                                     {"gone", {{"type", "disk"}, {"path", "/gone"}, {"source", g}}}}}});
  // The plan carries only "(secret)" for the token, both as old and as new value, which keeps it
  // out of the progress lines. The value written to the instance has to come from here.
  desired.config = {{"limits.cpu", "2"}, {"security.privileged", "true"}, {"environment.TOKEN", "real-value"}};
  // The last two flags of SetConfig mark a change that takes effect on restart and a value that is
  // secret. The first five actions must reach the server as one write, and the start has to follow
  // it.
  auto report = run({plan::SetConfig{"limits.cpu", "1", "2", false, false},
                     plan::SetConfig{"security.privileged", std::nullopt, "true", true, false},
                     plan::SetConfig{"environment.TOKEN", "(secret)", "(secret)", false, true},
                     plan::ReplaceDevice{"data", "old-data", {}, {{"type", "disk"}, {"path", "/data"}, {"source", b}}},
                     plan::RemoveDevice{"gone", {}}, plan::StartInstance{}});
  EXPECT_EQ(lines, (std::vector<std::string>{"web: ~ config limits.cpu: 1 -> 2",
                                             "web: ~ config security.privileged: (unset) -> true (takes effect on restart)",
                                             "web: ~ config environment.TOKEN: (secret) -> (secret)",
                                             "web: ~ device old-data -> data:  -> path=/data source=" + b,
                                             "web: - device gone", "web: starting"}));
  auto puts = sim.requests("PUT", "/1.0/instances/web");
  std::size_t instance_puts = 0;
  // Starting an instance is a PUT as well, to the /state path below it, so only requests to
  // exactly this path are counted.
  for (const auto& p : puts) instance_puts += p["path"] == "/1.0/instances/web";
  EXPECT_EQ(instance_puts, 1u);
  // The If-Match header is what guards the write: the server refuses it if the instance has
  // changed since it was read.
  EXPECT_FALSE(puts.at(0)["if_match"].is_null());
  EXPECT_EQ(report.restart_needed, (std::vector<std::string>{"security.privileged"}));
  EXPECT_EQ(report.applied.size(), 6u);
  EXPECT_FALSE(report.created);
  auto now = instance("web");
  EXPECT_EQ(now["config"]["limits.cpu"], "2");
  EXPECT_EQ(now["config"]["environment.TOKEN"], "real-value");
  EXPECT_EQ(now["devices"]["data"]["source"], b);
  EXPECT_FALSE(now["devices"].contains("old-data"));
  EXPECT_FALSE(now["devices"].contains("gone"));
  EXPECT_EQ(now["status"], "Running");
}

TEST_F(Apply, AStaleWriteCostsARereadAndAFailedBatchIsNotReported) {
  sim.add_instance("web");
  // The fault hits one PUT only. The refused write leads to a fresh read and a second write, which
  // makes two of each, and the action is still reported once.
  sim.add_fault(json{{"kind", "etag"}, {"method", "PUT"}, {"path", "/1.0/instances/web"}, {"times", 1}});
  auto report = run({plan::SetConfig{"limits.cpu", std::nullopt, "2", false, false}});
  EXPECT_EQ(sim.requests("PUT", "/1.0/instances/web").size(), 2u);
  EXPECT_EQ(sim.requests("GET", "/1.0/instances/web").size(), 2u);
  EXPECT_EQ(report.applied.size(), 1u);

  sim.add_fault(json{{"kind", "error"}, {"method", "PUT"}, {"path", "/1.0/instances/web"}, {"status", 400},
                     {"message", "bad key"}});
  auto e = failure({plan::SetConfig{"limits.memory", std::nullopt, "1GiB", false, false}});
  EXPECT_NE(e.message().find("bad key"), std::string::npos) << e.message();
}

TEST_F(Apply, ANameTakenOnCreationCausesNoCleanup) {
  sim.add_instance("web");
  // Adding the instance may leave requests in the log, and trail() is compared in full below.
  sim.clear_log();
  auto e = failure({create(), plan::StartInstance{}});
  EXPECT_TRUE(e.is_conflict()) << e.debug();
  // The alias lookup, the project's disk limit, the refused creation: no
  // look for a half-created instance.
  EXPECT_EQ(trail(), (std::vector<std::string>{"GET /1.0/images/aliases/base", "GET /1.0/projects/default",
                                               "POST /1.0/instances"}));
}

TEST_F(Apply, AFailedCreationLooksForItsOwnHalfCreatedInstance) {
  // Here the request is accepted and the operation behind it fails, so an instance may have been
  // left behind and cleanup has to look. It finds none and deletes nothing. A plain failure is not
  // retried either, hence the single POST.
  sim.add_fault(json{{"kind", "op_fail"}, {"method", "POST"}, {"path", "/1.0/instances"}, {"message", "no space"}});
  auto e = failure({create(), plan::StartInstance{}});
  EXPECT_NE(e.message().find("no space"), std::string::npos) << e.message();
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(sim.requests("GET", "/1.0/instances/web").size(), 1u);  // the cleanup's look
  EXPECT_TRUE(sim.requests("DELETE", "/1.0/instances").empty());
}

TEST_F(Apply, AMissingLocalImageIsExplained) {
  desired.image = plan::ImageSource::parse("nosuch");
  auto e = failure({create()});
  EXPECT_TRUE(e.message().starts_with("image \"nosuch\" not found locally")) << e.message();
  // The missing alias is noticed during the lookup, before any creation is sent.
  EXPECT_TRUE(posts().empty());
}

// A creation whose request timed out is tried once more, with a token of
// its own, within what is left of the budget.
TEST_F(Apply, ATimedOutCreationRequestIsTriedOnceMore) {
  sim.add_fault(json{{"kind", "delay"}, {"method", "POST"}, {"path", "/1.0/instances"}, {"times", 1},
                     {"delay_ms", 5000}});
  // The first POST is held for 5000ms and so exceeds the 300ms allowed for a request. The 300s
  // budget for creation is hardly touched and leaves room for the second try.
  client.request_timeout = 300ms;
  client.create_timeout = 300s;
  auto report = run({create()});
  EXPECT_TRUE(report.created);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "web: creating from base");
  EXPECT_EQ(lines[2], "create instance web: retrying once");
  auto bodies = posts();
  ASSERT_GE(bodies.size(), 2u);
  // With a token for each try, an instance from the first request that turns up late can be told
  // from the one the second request made.
  EXPECT_NE(bodies[0]["config"]["user.kyv.create-token"], bodies[1]["config"]["user.kyv.create-token"]);
  EXPECT_EQ(instance("web")["config"]["user.kyv.create-token"], bodies[1]["config"]["user.kyv.create-token"]);
}

// A clock whose every sleep runs a hook: the grace's paced polls end the
// operation once the first wait has given up.
class HookClock : public clock::Clock {
 public:
  clock::TimePoint now() override { return fake.now(); }
  // Time moves on before the hook runs, so the hook acts at the end of the sleep. The test for an
  // empty function is needed because calling one throws.
  void sleep_for(clock::Duration d) override {
    fake.sleep_for(d);
    if (on_sleep) on_sleep();
  }
  long long unix_seconds() override { return fake.unix_seconds(); }
  clock::FakeClock fake;
  std::function<void()> on_sleep;
};

TEST_F(Apply, ACreationThatFinishesWithinTheGraceIsKept) {
  sim.add_fault(json{{"kind", "op_hang"}, {"method", "POST"}, {"path", "/1.0/instances"}, {"times", 1},
                     {"may_cancel", false}});
  // By the cap noted below, the 20s of grace shrink to 300ms, half of the 600ms, and the other
  // half remains for the first wait. The operation never ends by itself and can't be cancelled, so
  // it can only finish through the hook.
  client.create_timeout = 600ms;
  client.create_grace = 20s;  // at most half the budget
  HookClock hook;
  hook.on_sleep = [&] {
    // Until the second line, the one about the stall, has been said, the first wait is still going
    // on. Finishing the operation then would be an ordinary success and never reach the grace
    // period.
    if (said < 2) return;
    const json running = sim.get("/1.0/operations?recursion=1")["running"];
    for (const auto& op : running) sim.finish_operation("/1.0/operations/" + op["id"].get<std::string>(), 200);
  };
  // Called directly because run() always passes clk, and this test needs its own clock.
  auto report = apply(client, desired, plan::SandboxPlan{"web", std::nullopt, {create()}}, sink, hook);
  EXPECT_TRUE(report.created);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].starts_with("create instance web stalled")) << lines[1];
  EXPECT_EQ(lines[2], "create instance web: finished late; keeping it");
  EXPECT_EQ(posts().size(), 1u);
}

// The create timeout is the whole step's budget: the grace for a late
// creation is its last part, and a creation still running when it is spent
// is removed, with no retry past the budget.
TEST_F(Apply, ACreationStillRunningWhenTheBudgetIsSpentIsRemoved) {
  sim.add_fault(json{{"kind", "op_delay"}, {"method", "POST"}, {"path", "/1.0/instances"}, {"times", 1},
                     {"delay_ms", 60000}, {"may_cancel", false}});
  // Of the 600ms, the last 200ms are the grace, which leaves 400ms for the first wait. The
  // operation takes 60000ms and can't be cancelled, so it outlasts both.
  client.create_timeout = 600ms;
  client.create_grace = 200ms;
  // The real clock: the operation's own wait goes by it too.
  const auto start = std::chrono::steady_clock::now();
  auto e = kyv_test::error_of(
      [&] { apply(client, desired, plan::SandboxPlan{"web", std::nullopt, {create()}}, sink, clock::system()); });
  // The caller gets the timeout even though the cleanup succeeded; the removal shows only in the
  // progress lines and in the 404 below.
  EXPECT_TRUE(is_timeout_kind(e)) << e.debug();
  ASSERT_EQ(lines.size(), 3u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_TRUE(lines[1].starts_with("create instance web stalled")) << lines[1];
  EXPECT_EQ(lines[2], "web: removing half-created instance");
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(sim.request("GET", "/1.0/instances/web").status, 404);
  // Guards against giving up early: the grace has to be used to its end before the instance is
  // removed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
}

TEST_F(Apply, ATimedOutCreationLeavesSomeoneElsesInstanceAlone) {
  sim.add_fault(json{{"kind", "op_hang"}, {"method", "POST"}, {"path", "/1.0/instances"}, {"may_cancel", false}});
  client.create_timeout = 300ms;
  client.create_grace = 100ms;
  // The other thread waits until the creation request is in the log. Were web added earlier, the
  // request would be refused for the taken name and the cleanup would never run.
  std::thread other([&] {
    while (posts().empty()) std::this_thread::sleep_for(20ms);
    sim.add_instance("web");  // made meanwhile by another process, without our token
  });
  auto e = failure({create()});
  // Must come before the thread object goes out of scope, as destroying a joinable thread ends the
  // process.
  other.join();
  EXPECT_TRUE(is_timeout_kind(e)) << e.debug();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "web: exists but was not created by this call; leaving it alone");
  // A failure of the cleanup is only a progress line and does not replace the timeout as the error
  // thrown.
  EXPECT_EQ(lines[3], "web: cleanup failed: sandbox web already exists");
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_TRUE(sim.requests("DELETE", "/1.0/instances").empty());
}

TEST_F(Apply, TheHookRunsOnlyInTheRunThatCreated) {
  std::vector<std::string> hooked;
  desired.hook = std::make_shared<const plan::CreateHook>([&](const client::Client&, const std::string& name) {
    // Records how many lines had been said when the hook ran: "web:1" places it after the first
    // line and before the one for the start.
    hooked.push_back(name + ":" + std::to_string(lines.size()));
  });
  run({create(), plan::StartInstance{}});
  EXPECT_EQ(hooked, (std::vector<std::string>{"web:1"}));  // after "creating from", before "starting"

  sim.add_instance("old");
  desired.name = "old";
  // Without a create action the hook is not called, although it is still set in desired.
  run({plan::StartInstance{}});
  EXPECT_EQ(hooked.size(), 1u);
  EXPECT_EQ(instance("old")["status"], "Running");

  desired.name = "fresh";
  desired.hook = std::make_shared<const plan::CreateHook>(
      [](const client::Client&, const std::string&) { throw error::Error::invalid("secrets failed"); });
  EXPECT_EQ(failure({create(), plan::StartInstance{}}).message(), "secrets failed");
  // An error from the hook reaches the caller unchanged and ends the run before the start. The
  // instance is complete by then, so it is kept, in the state Stopped.
  EXPECT_EQ(instance("fresh")["status"], "Stopped");
}

TEST_F(Apply, OwnershipFixesWaitForALateVirtualMachineAgent) {
  sim.add_instance("web", "default", "Running", "virtual-machine");
  // The first three exec requests are refused as if the agent in the virtual machine weren't up
  // yet. The fake clock adds up the pauses between the tries, so the test doesn't have to sit
  // through them.
  sim.add_fault(json{{"kind", "agent_delay"}, {"path", "/1.0/instances/web/exec"}, {"times", 3}});
  desired.instance_type = spec::InstanceType::VirtualMachine;
  run({plan::FixOwner{"/srv", "1000:1000", "0750", false}});
  EXPECT_EQ(lines, (std::vector<std::string>{"web: ~ chown 1000:1000 /srv, chmod 0750"}));
  EXPECT_GE(clk.slept(), 750ms);  // three refusals, 250ms apart
  // Reads owner and mode back from inside the instance, since the progress line only shows what
  // was announced. stat prints the mode without its leading zero, so 0750 reads 750.
  exec::ExecOutput out = exec::run_captured(client, "web", {"stat", "-c", "%u:%g:%a", "/srv"}, exec::Request{},
                                            exec::ExecStdin::null(), 20s);
  EXPECT_EQ(out.stdout_text(), "1000:1000:750\n");
}

TEST_F(Apply, OwnershipFixesOnAContainer) {
  sim.add_instance("web", "default", "Running");
  // The last flag marks a path that came seeded from the image, which gets a message and no
  // change. With no owner but a mode, only chmod runs and only chmod is announced.
  run({plan::FixOwner{"/srv", std::nullopt, std::nullopt, true}, plan::FixOwner{"/opt", std::nullopt, "0700", false}});
  EXPECT_EQ(lines, (std::vector<std::string>{"web: /srv came seeded from the image; owner left as is",
                                             "web: ~ chmod 0700 /opt"}));
  EXPECT_EQ(clk.slept(), 0s);  // no wait for an agent
  // The command "true" is the probe for a virtual machine's agent; a container has none, so the
  // probe must not be sent.
  for (const auto& b : bodies("POST", "/1.0/instances/web/exec")) EXPECT_NE(b["command"], json::array({"true"}));

  auto e = failure({plan::FixOwner{"/opt", std::nullopt, "9z", false}});
  EXPECT_EQ(e.kind(), error::Kind::Invalid);
  EXPECT_EQ(e.message(), "mode \"9z\" is not an octal mode like 0770");
}

TEST_F(Apply, CleanupDeletesOnlyWhatCarriesTheToken) {
  sim.add_instance("mine", "default", "Running", "container", json{{"config", {{"user.kyv.create-token", "t1"}}}});
  sim.add_instance("theirs", "default", "Stopped", "container", json{{"config", {{"user.kyv.create-token", "t2"}}}});
  // A matching token is enough for deletion, even while the instance is running.
  cleanup_half_created(client, "mine", "t1", sink, clk);
  EXPECT_EQ(sim.request("GET", "/1.0/instances/mine").status, 404);
  // A different token means that someone else owns the name: the instance stays, and the call
  // throws AlreadyExists so that its caller learns of it.
  auto e = kyv_test::error_of([&] { cleanup_half_created(client, "theirs", "t1", sink, clk); });
  EXPECT_EQ(e.kind(), error::Kind::AlreadyExists);
  EXPECT_EQ(sim.request("GET", "/1.0/instances/theirs").status, 200);
  // With no instance of that name there is nothing to do: the call returns without an error and
  // without a line, so lines holds just the two from above.
  cleanup_half_created(client, "nobody", "t1", sink, clk);
  EXPECT_EQ(lines, (std::vector<std::string>{"mine: removing half-created instance",
                                             "theirs: exists but was not created by this call; leaving it alone"}));
}

}  // namespace
}  // namespace kyv_core::sandbox

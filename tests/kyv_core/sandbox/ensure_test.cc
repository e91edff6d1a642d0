/*
 * Drives ensure against a simulated incusd and judges it by the report it returns, the progress
 * lines it emits and the requests left in the simulator's log. The Ensure fixture holds a spec and
 * options that a test edits between calls of converge. Each converge resolves the spec afresh,
 * empties the lines and the log, then runs ensure, so the assertions after it see the last run
 * alone. The instance lives on in the simulator between runs, which is how a second run meets the
 * state the first one left. The Publish fixture instead adds ports to seeded instances through a
 * Sandbox handle and counts the writes.
 */
#include <algorithm>
#include <cstdint>
#include <thread>

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "kyv_core/lock.h"
#include "kyv_core/plan/desired.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/sandbox/converge.h"
#include "kyv_core/sandbox/host_facts.h"
#include "support/errors.h"
#include "support/local_server.h"

namespace kyv_core::sandbox {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class Ensure : public kyv_test::EngineTest {
 protected:
  Ensure() {
    fingerprint = sim.add_image({"base"});
    spec.container_name = "web";
    spec.image = "base";
    spec.cpus = "2";
    spec::PortSpec port;
    port.listen = fmt::format("udp:127.0.0.1:{}", udp_port);
    port.connect = "udp:127.0.0.1:80";
    port.search = 3;
    spec.ports = {port};
    options.wait_ready = true;
  }
  plan::Desired desired() {
    return plan::resolve(spec, {}, host_facts(client), sim.dir());
  }
  // Desired is resolved before the log is cleared, so a request made by host_facts is not counted
  // against ensure. The lines and the log keep this run's record until the next call, even when
  // ensure throws.
  ApplyReport converge() {
    auto d = desired();
    lines.clear();
    sim.clear_log();
    return ensure(client, d, options, sink);
  }
  // Requests that change something in incusd.
  std::vector<std::string> changes() const {
    // Whatever is not a GET counts as a change, so a POST to exec from a readiness check would
    // show up here as well.
    std::vector<std::string> out;
    for (const auto& t : trail()) {
      if (!t.starts_with("GET ")) out.push_back(t);
    }
    return out;
  }

  // The proxies are real forwarders: a fixed port would collide with whatever else runs.
  std::uint16_t udp_port = static_cast<std::uint16_t>(kyv_test::free_port(SOCK_DGRAM));
  // The device is named after the requested port, not the one a search may settle on. This
  // initialiser and the next read udp_port, so udp_port has to stay declared above them.
  std::string device = fmt::format("port-host-udp-{}", udp_port);
  std::string listen = fmt::format("udp:127.0.0.1:{}", udp_port);
  std::string fingerprint;
  spec::SandboxSpec spec;
  EnsureOptions options;
  std::vector<std::string> lines;
  // Each line is copied into a string, because the view is only good for as long as the caller
  // keeps its text.
  Progress sink = [this](std::string_view l) { lines.emplace_back(l); };
};

TEST_F(Ensure, CreatesThenFindsNothingToDo) {
  auto first = converge();
  EXPECT_TRUE(first.created);
  EXPECT_EQ(lines, (std::vector<std::string>{"web: creating from base", "web: starting",
                                             fmt::format("web: port {} listening on {}", device, listen)}));
  EXPECT_EQ(first.ports, (std::map<std::string, std::string>{{device, listen}}));
  EXPECT_EQ(instance("web")["status"], "Running");
  EXPECT_EQ(instance("web")["config"]["limits.cpu"], "2");

  auto second = converge();
  EXPECT_FALSE(second.created);
  EXPECT_TRUE(second.applied.empty());
  EXPECT_TRUE(changes().empty()) << testing::PrintToString(changes());
  EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
  // The searched port that was there already is still reported.
  EXPECT_EQ(second.ports, first.ports);
}

// A listing taken before the lock: one that asks for nothing stands, with
// no read of the instance even for its searched port and its readiness;
// one that asks for a change is checked against a read under the lock,
// which may find nothing left to do.
TEST_F(Ensure, AListingStandsOnlyWhenItAsksForNothing) {
  const auto first = converge();
  // Reading the instance here is harmless to the check below: converge clears the log before
  // ensure runs, so a GET of web found there can only come from ensure.
  options.listed = instance("web");
  auto listed = converge();
  EXPECT_TRUE(listed.applied.empty());
  EXPECT_EQ(listed.ports, first.ports);
  // The path is compared as a prefix, so reads below the instance, such as its state, are ruled
  // out too.
  for (const auto& t : trail()) EXPECT_FALSE(t.starts_with("GET /1.0/instances/web")) << t;

  // Someone else made the change the stale listing asks for.
  const json stale = instance("web");
  spec.cpus = "3";
  // This run has no listing and really moves limits.cpu from 2 to 3. The stale copy still says 2,
  // so the next run starts out believing there is a change to make, and only the read under the
  // lock shows 3.
  options.listed.reset();
  converge();
  options.listed = stale;
  auto again = converge();
  EXPECT_TRUE(again.applied.empty()) << testing::PrintToString(trail());
  EXPECT_TRUE(changes().empty()) << testing::PrintToString(changes());
  EXPECT_EQ(instance("web")["config"]["limits.cpu"], "3");
}

TEST_F(Ensure, ChangesMakeOneGuardedWriteAndSayWhatNeedsARestart) {
  converge();
  spec.cpus = "3";
  spec.privileged = true;
  auto report = converge();
  // Both edits, the CPU limit and the privileged flag, have to travel in a single PUT. Only the
  // flag is then reported as waiting for a restart.
  EXPECT_EQ(changes(), (std::vector<std::string>{"PUT /1.0/instances/web"}));
  // A non-null if_match means the write was conditional on the version that was read, so a
  // concurrent edit is not silently overwritten.
  EXPECT_FALSE(sim.requests("PUT", "/1.0/instances/web").at(0)["if_match"].is_null());
  EXPECT_EQ(report.restart_needed, (std::vector<std::string>{"security.privileged"}));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "web: security.privileged changed; takes effect after `kyv restart web`");
  EXPECT_EQ(instance("web")["config"]["limits.cpu"], "3");
}

TEST_F(Ensure, AStoppedInstanceIsStartedWithoutTheCreationHook) {
  converge();
  sim.request("PUT", "/1.0/instances/web/state", R"({"action":"stop","force":true})");
  // The stop may finish after the request returns, so the status is polled up to 100 times, 20 ms
  // apart, about two seconds in all.
  for (int i = 0; i < 100 && instance("web")["status"] != "Stopped"; ++i) std::this_thread::sleep_for(20ms);
  bool hooked = false;
  // ensure is called directly here because converge resolves its own Desired and would leave no
  // place to attach the hook.
  auto d = desired();
  d.hook = std::make_shared<const plan::CreateHook>([&](const client::Client&, const std::string&) { hooked = true; });
  // The stop sent above is a PUT to the same state path. Without this clearing, changes() would
  // list it beside the start.
  sim.clear_log();
  auto report = ensure(client, d, options, sink);
  EXPECT_FALSE(hooked);
  EXPECT_EQ(changes(), (std::vector<std::string>{"PUT /1.0/instances/web/state"}));
  EXPECT_EQ(instance("web")["status"], "Running");
}

TEST_F(Ensure, TheHookBeforeApplySeesTheInstanceAndItsRefusalChangesNothing) {
  std::vector<std::string> seen;
  // The callback gets an empty optional when there is no instance yet, and otherwise the object as
  // it stood before the run. Two runs therefore record "none" and then "2".
  options.before_apply = [&](const std::optional<json>& obj) {
    seen.push_back(obj ? (*obj)["config"].value("limits.cpu", "?") : "none");
  };
  converge();
  converge();
  EXPECT_EQ(seen, (std::vector<std::string>{"none", "2"}));

  spec.cpus = "3";
  options.before_apply = [](const std::optional<json>&) { throw error::Error::invalid("not yours"); };
  EXPECT_EQ(kyv_test::message_of([&] { converge(); }), "not yours");
  EXPECT_TRUE(changes().empty()) << testing::PrintToString(changes());
  EXPECT_EQ(instance("web")["config"]["limits.cpu"], "2");
}

TEST_F(Ensure, NotWaitingRunsNoCheck) {
  options.wait_ready = false;
  // With wait_ready off the agent check must not run at all. Once it is on, the second converge
  // runs it exactly once, although the instance already exists and is running.
  spec.ready = std::vector<spec::ReadyCheck>{spec::ReadyCheck{spec::ReadyCheck::Kind::Agent, {}, {}}};
  converge();
  EXPECT_TRUE(sim.requests("POST", "/1.0/instances/web/exec").empty());
  options.wait_ready = true;
  converge();
  EXPECT_EQ(sim.requests("POST", "/1.0/instances/web/exec").size(), 1u);
}

TEST_F(Ensure, AnImageThatMovedOnIsOnlyNoted) {
  // The CPU limit is seeded to equal the spec's, so the base image fingerprint is what differs.
  // The note shortens both fingerprints to 12 characters.
  sim.add_instance("web", "default", "Running", "container",
                   json{{"config", {{"volatile.base_image", std::string(64, 'a')}, {"limits.cpu", "2"}}}});
  // The seeded instance has no proxy device, so keeping the port in the spec would cause a write
  // and hide what is tested here.
  spec.ports.clear();
  auto report = converge();
  // The note counts as an applied entry even though nothing was written, so a non-empty applied
  // list does not prove a change.
  ASSERT_EQ(report.applied.size(), 1u);
  EXPECT_EQ(lines, (std::vector<std::string>{fmt::format(
                       "web: note: image base is now {} but this instance was built from aaaaaaaaaaaa; recreate to "
                       "pick it up",
                       fingerprint.substr(0, 12))}));
  EXPECT_TRUE(changes().empty());
}

TEST_F(Ensure, WaitsForTheLockWithOneNotice) {
  // Held through a unique_ptr so that the other thread can let go of the lock by resetting it
  // after 400 ms, while converge is already waiting.
  auto held = std::make_unique<lock::NameLock>(lock::NameLock::acquire("default", "web", 1s, {}));
  std::thread release([&] {
    std::this_thread::sleep_for(400ms);
    held.reset();
  });
  converge();
  release.join();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("web: waiting for another kyv holding ")) << lines[0];
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("waiting") != std::string::npos; }), 1);
  EXPECT_EQ(instance("web")["status"], "Running");

  // This lock stays held to the end of the test, so a 300 ms wait has to run out. The empty log
  // shows that ensure sends no request, not even a read, before it has the lock.
  auto again = lock::NameLock::acquire("default", "web", 1s, {});
  options.lock_wait = 300ms;
  auto e = kyv_test::error_of([&] { converge(); });
  EXPECT_TRUE(e.message().starts_with("timed out after")) << e.message();
  EXPECT_TRUE(sim.log().empty());
}

TEST_F(Ensure, TheHandleCreatesOnlyWhatIsNotThere) {
  options.wait_ready = false;
  auto [sb, report] = Sandbox::connect_or_create_with_base(client, spec, {}, sim.dir(), options, sink);
  EXPECT_TRUE(report.created);
  EXPECT_EQ(sb.instance_name(), "web");
  EXPECT_EQ(sb.ready_timeout(), 60s);
  sim.clear_log();
  // create_with treats an existing instance as an error, where connect_or_create_with_base would
  // accept it, and it fails before changing anything.
  auto e = kyv_test::error_of([&] { Sandbox::create_with(client, spec, {}, options, sink); });
  EXPECT_EQ(e.kind(), error::Kind::AlreadyExists);
  EXPECT_TRUE(changes().empty());

  // Only the name changes. The spec still asks for the port that web has already claimed, and its
  // search range leaves room to pick another.
  spec.container_name = "other";
  auto made = Sandbox::create_with(client, spec, {}, options, sink);
  EXPECT_EQ(made.instance_name(), "other");
  EXPECT_EQ(instance("other")["status"], "Running");
}

class Publish : public kyv_test::EngineTest {
 protected:
  // Leaving search empty asks for exactly the listen port; a number allows a range starting from
  // it.
  static spec::PortSpec port(std::string listen, std::string connect, std::optional<std::uint16_t> search = {}) {
    spec::PortSpec p;
    p.listen = std::move(listen);
    p.connect = std::move(connect);
    p.search = search;
    return p;
  }
  // The path is a prefix, so a PUT to the instance's state would be counted along with writes of
  // the instance itself.
  std::size_t writes() const { return sim.requests("PUT", "/1.0/instances/web").size(); }
};

TEST_F(Publish, AddsAMissingPort) {
  sim.add_instance("web", "default", "Running");
  auto sb = Sandbox::get(client, "web");
  EXPECT_EQ(sb.add_port(port("udp:127.0.0.1:43000", "udp:127.0.0.1:53")), "udp:127.0.0.1:43000");
  EXPECT_EQ(writes(), 1u);
  auto dev = instance("web")["devices"]["port-host-udp-43000"];
  EXPECT_EQ(dev["type"], "proxy");
  EXPECT_EQ(dev["connect"], "udp:127.0.0.1:53");

  // The malformed port range is rejected before any write, which is why the count stays at 1.
  auto refused = kyv_test::error_of([&] { sb.add_port(port("udp:127.0.0.1:1-x", "udp:127.0.0.1:53")); });
  EXPECT_EQ(refused.kind(), error::Kind::Invalid);
  EXPECT_EQ(writes(), 1u);
  // Building the handle directly skips the lookup that get performs, so the missing instance first
  // shows up inside add_port.
  EXPECT_TRUE(kyv_test::error_of([&] { Sandbox(client, "gone", {}, {}, 1s).add_port(port("udp:127.0.0.1:43001", "udp:127.0.0.1:53")); })
                  .is_not_found());
}

TEST_F(Publish, AnExistingDeviceAsWantedIsLeftAlone) {
  // The device is named for port 44000 but listens on 44002, as after a search that moved past two
  // ports. With a search of 5 that still satisfies the request, and the address returned is the
  // actual one.
  sim.add_instance("web", "default", "Running", "container",
                   json{{"devices",
                         {{"port-host-udp-44000",
                           {{"type", "proxy"}, {"bind", "host"}, {"listen", "udp:127.0.0.1:44002"},
                            {"connect", "udp:127.0.0.1:80"}}}}}});
  auto sb = Sandbox::get(client, "web");
  // Inside the search range: as wanted.
  EXPECT_EQ(sb.add_port(port("udp:127.0.0.1:44000", "udp:127.0.0.1:80", 5)), "udp:127.0.0.1:44002");
  EXPECT_EQ(writes(), 0u);
  // Without a search the listen port differs: removed, then added.
  EXPECT_EQ(sb.add_port(port("udp:127.0.0.1:44000", "udp:127.0.0.1:80")), "udp:127.0.0.1:44000");
  EXPECT_EQ(writes(), 2u);
  EXPECT_EQ(instance("web")["devices"]["port-host-udp-44000"]["listen"], "udp:127.0.0.1:44000");
}

}  // namespace
}  // namespace kyv_core::sandbox

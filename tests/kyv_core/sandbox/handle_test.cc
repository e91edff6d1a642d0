/*
 * Checks the Sandbox handle and the values around it: label filters, the info built from an API
 * object, and the lifecycle, device, listing and exec calls. The first tests are pure and build
 * their JSON and labels by hand. The Handle tests seed instances in the simulated incusd, act
 * through a handle, and then compare the instance's state with the requests that were logged. The
 * log grows through a whole test unless it is cleared, so the counts and bodies cover every call
 * made since then.
 */
#include "kyv_core/sandbox.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "support/errors.h"

namespace kyv_core::sandbox {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A filter without an equals sign has no value and asks only for the key, while "env=" asks for an
// empty value. Only the first sign splits, so "a=b=c" gives key "a" and value "b=c", and spaces
// are kept on both sides.
TEST(LabelFilter, SplitsAtTheFirstEquals) {
  struct Case {
    const char* text;
    LabelFilter want;
  };
  const Case cases[] = {
      {"env", {"env", std::nullopt}},
      {"env=", {"env", ""}},
      {"a=b=c", {"a", "b=c"}},
      {"=x", {"", "x"}},
      {" sp = x ", {" sp ", " x "}},
  };
  for (const auto& c : cases) EXPECT_EQ(LabelFilter::parse(c.text), c.want) << c.text;
}

// Labels are the user. keys with that prefix removed, so "user." becomes the empty key. The
// user.kyv. keys are left out of the labels but stay in config. The key listed in
// user.kyv.secret-keys has its value masked. Numbers and booleans turn into text, and entries of
// the wrong type, such as the device "odd" or the profile 7, come out empty or are dropped instead
// of failing.
TEST(SandboxInfo, LabelsAreUserKeysButTheSystemsOwn) {
  json obj{{"name", "web"},
           {"status", "Running"},
           {"type", "container"},
           {"config",
            {{"user.team", "x"},
             {"user.", "empty"},
             {"user.kyv.create-token", "abc"},
             {"limits.cpu", 2},
             {"boot.autostart", true},
             {"environment.TOKEN", "s3cret"},
             {"user.kyv.secret-keys", "environment.TOKEN"}}},
           {"devices", {{"eth0", {{"type", "nic"}, {"mtu", 1500}}}, {"odd", "text"}}},
           {"profiles", {"default", 7}},
           {"created_at", "2026-01-01T00:00:00Z"},
           {"description", nullptr}};
  auto info = SandboxInfo::from_api(obj);
  EXPECT_EQ(info.labels, (std::map<std::string, std::string>{{"", "empty"}, {"team", "x"}}));
  EXPECT_EQ(info.config.at("limits.cpu"), "2");
  EXPECT_EQ(info.config.at("boot.autostart"), "true");
  EXPECT_EQ(info.config.at("user.kyv.create-token"), "abc");
  EXPECT_EQ(info.config.at("environment.TOKEN"), "(secret)");
  // The whole serialised text is searched, so the secret must not slip out through any field, not
  // just config.
  EXPECT_EQ(info.serialize().dump().find("s3cret"), std::string::npos);
  EXPECT_EQ(info.devices.at("eth0").at("mtu"), "1500");
  EXPECT_TRUE(info.devices.at("odd").empty());
  EXPECT_EQ(info.profiles, (std::vector<std::string>{"default"}));
  EXPECT_EQ(info.description, "");
  std::vector<std::string> keys;
  // The result is kept in a local because items() only refers to the object it walks; a temporary
  // would be gone before the loop body ran.
  const auto shown = info.serialize();
  for (const auto& [k, v] : shown.items()) keys.push_back(k);
  // This order is not alphabetical, so serialize has to return a JSON type that keeps insertion
  // order. A plain nlohmann::json would put created_at first.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "status", "type", "labels", "config", "devices", "profiles",
                                            "created_at", "description"}));
  // Input that is not an object gives a default info, not an exception.
  EXPECT_EQ(SandboxInfo::from_api(json::array()), SandboxInfo{});
}

// An empty filter list matches everything. The "env=" row shows that a missing label is not the
// same as an empty one: it matches the labelled info, whose env is "", and not the bare one.
TEST(SandboxInfo, FiltersMustAllHold) {
  SandboxInfo labelled;
  labelled.labels = {{"env", ""}, {"team", "x"}};
  SandboxInfo bare;
  struct Case {
    std::vector<std::string> filters;
    bool labelled;
    bool bare;
  };
  const Case cases[] = {
      {{}, true, true},
      {{"env"}, true, false},
      {{"env="}, true, false},
      {{"team="}, false, false},
      {{"team=x", "env"}, true, false},
      {{"team=x", "other"}, false, false},
      {{"kyv.create-token"}, false, false},
  };
  for (const auto& c : cases) {
    std::vector<LabelFilter> fs;
    for (const auto& f : c.filters) fs.push_back(LabelFilter::parse(f));
    EXPECT_EQ(labelled.matches(fs), c.labelled) << testing::PrintToString(c.filters);
    EXPECT_EQ(bare.matches(fs), c.bare) << testing::PrintToString(c.filters);
  }
}

class Handle : public kyv_test::EngineTest {
 protected:
  // Counts both starts and stops, since each is a PUT to the instance's state path.
  std::size_t state_changes(const std::string& name) { return sim.requests("PUT", "/1.0/instances/" + name + "/state").size(); }
};

TEST_F(Handle, GetWaitsOnlyForRunning) {
  sim.add_instance("web");
  auto sb = Sandbox::get(client, "web");
  EXPECT_EQ(sb.instance_name(), "web");
  // A handle from get knows nothing of the spec the instance was made from, so it carries one
  // default check, a 60 second timeout and empty exec defaults.
  EXPECT_EQ(sb.ready_checks(), (std::vector<spec::ReadyCheck>{spec::ReadyCheck{}}));
  EXPECT_EQ(sb.ready_timeout(), 60s);
  EXPECT_EQ(sb.exec_defaults(), spec::ExecDefaults{});
  auto e = kyv_test::error_of([&] { Sandbox::get(client, "gone"); });
  EXPECT_EQ(e.kind(), error::Kind::NotFound);
  EXPECT_EQ(e.message(), "sandbox gone not found");
}

TEST_F(Handle, StartAndStopLeaveAnInstanceThatIsThereAlready) {
  sim.add_instance("up", "default", "Running");
  sim.add_instance("down");
  // Asking for the state an instance is already in sends no request, so the bodies compared at the
  // end hold only the later start and forced stop.
  Sandbox::get(client, "up").start();
  Sandbox::get(client, "down").stop(false, 30s);
  EXPECT_EQ(state_changes("up"), 0u);
  EXPECT_EQ(state_changes("down"), 0u);

  Sandbox::get(client, "down").start();
  EXPECT_EQ(instance("down")["status"], "Running");
  Sandbox::get(client, "down").stop(true, 1s);
  EXPECT_EQ(instance("down")["status"], "Stopped");
  // The stop carries the one second passed to it, in whole seconds, while the start uses a timeout
  // of 30 that no argument here supplies.
  EXPECT_EQ(bodies("PUT", "/1.0/instances/down/state"),
            (std::vector<json>{{{"action", "start"}, {"timeout", 30}},
                               {{"action", "stop"}, {"force", true}, {"timeout", 1}}}));
}

TEST_F(Handle, RestartOfAStoppedInstanceOnlyStartsIt) {
  sim.add_instance("web");
  Sandbox::get(client, "web").restart();
  EXPECT_EQ(bodies("PUT", "/1.0/instances/web/state"), (std::vector<json>{{{"action", "start"}, {"timeout", 30}}}));
  // The first restart left the instance running, so the second takes the other path: a stop
  // without force, then a start. Clearing the log keeps the earlier start out of that comparison.
  sim.clear_log();
  Sandbox::get(client, "web").restart();
  EXPECT_EQ(bodies("PUT", "/1.0/instances/web/state"),
            (std::vector<json>{{{"action", "stop"}, {"force", false}, {"timeout", 30}},
                               {{"action", "start"}, {"timeout", 30}}}));
}

// The fault hangs one operation only. The first start gives up after the client's 300 ms, and the
// second PUT goes through and leaves the instance running.
TEST_F(Handle, StartRetriesATimedOutStartOnce) {
  sim.add_instance("web");
  sim.add_fault(json{{"kind", "op_hang"}, {"method", "PUT"}, {"path", "/1.0/instances/web/state"}, {"times", 1}});
  client.start_timeout = 300ms;
  Sandbox::get(client, "web").start();
  EXPECT_EQ(state_changes("web"), 2u);
  EXPECT_EQ(instance("web")["status"], "Running");
}

TEST_F(Handle, RemoveRefusesARunningInstanceWithoutForce) {
  sim.add_instance("web", "default", "Running");
  auto e = kyv_test::error_of([&] { Sandbox::remove(client, "web", false); });
  EXPECT_EQ(e.kind(), error::Kind::Invalid);
  EXPECT_EQ(e.message(), "web is running; stop it first or force removal");
  // The refusal has to come before any DELETE is sent, not from the server's answer to one.
  EXPECT_TRUE(sim.requests("DELETE").empty());
  std::vector<std::string> torn_down;
  EgressSteps steps;
  steps.teardown = [&](const client::Client&, std::string_view name) {
    torn_down.emplace_back(name);
    throw error::Error::invalid("egress leftovers");  // dropped: the sandbox is gone
  };
  set_egress_steps(steps);
  Sandbox::remove(client, "web", true);
  // The steps are set apart from any client or handle and capture locals of this test by
  // reference, so they must be cleared before those locals go away.
  set_egress_steps({});
  EXPECT_EQ(torn_down, (std::vector<std::string>{"web"}));
  EXPECT_EQ(sim.request("GET", "/1.0/instances/web").status, 404);
  EXPECT_EQ(kyv_test::error_of([&] { Sandbox::remove(client, "web", true); }).message(), "sandbox web not found");

  sim.add_instance("cold", "default", "Frozen");
  Sandbox::remove(client, "cold", false);  // only "running" needs force
  EXPECT_EQ(sim.request("GET", "/1.0/instances/cold").status, 404);
}

TEST_F(Handle, RemoveDevice) {
  sim.add_instance("web", "default", "Stopped", "container",
                   json{{"devices", {{"data", {{"type", "disk"}, {"path", "/data"}, {"source", "/srv"}}}}}});
  auto sb = Sandbox::get(client, "web");
  auto root = kyv_test::error_of([&] { sb.remove_device("root"); });
  EXPECT_EQ(root.message(), "refusing to remove the root disk");
  // Checked before the other removals, while no PUT of any kind may have been sent: the root disk
  // is refused without touching the instance.
  EXPECT_TRUE(sim.requests("PUT").empty());

  // The result says whether the device was there, not whether a write took place.
  EXPECT_TRUE(sb.remove_device("data"));
  EXPECT_FALSE(instance("web")["devices"].contains("data"));
  EXPECT_FALSE(sb.remove_device("data"));  // absent: the object is still written back
  EXPECT_EQ(sim.requests("PUT", "/1.0/instances/web").size(), 2u);
}

TEST_F(Handle, ListSortsByNameAndFiltersOnLabels) {
  // Seeded out of name order, and with one instance that has no label, so that both the sorting
  // and the filtering have something to do.
  sim.add_instance("zeta", "default", "Running", "container", json{{"config", {{"user.team", "a"}}}});
  sim.add_instance("alpha", "default", "Stopped", "container", json{{"config", {{"user.team", "b"}}}});
  sim.add_instance("mid");
  auto names = [](const std::vector<SandboxInfo>& infos) {
    std::vector<std::string> out;
    for (const auto& i : infos) out.push_back(i.name);
    return out;
  };
  EXPECT_EQ(names(Sandbox::list_with(client, {})), (std::vector<std::string>{"alpha", "mid", "zeta"}));
  EXPECT_EQ(names(Sandbox::list_with(client, {LabelFilter::parse("team")})), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(names(Sandbox::list_with(client, {LabelFilter::parse("team=a")})), (std::vector<std::string>{"zeta"}));
  auto info = Sandbox::get(client, "zeta").info();
  EXPECT_EQ(info.status, "Running");
  EXPECT_EQ(info.labels.at("team"), "a");
}

TEST_F(Handle, CommandsTakeTheExecDefaultsUnderTheOptions) {
  sim.add_instance("web", "default", "Running");
  spec::ExecDefaults defaults;
  defaults.user = "debian";
  defaults.env = {{"A", "defaults"}, {"B", "defaults"}};
  auto sb = Sandbox::get(client, "web").with_exec_defaults(defaults);
  exec::ExecOptions options;
  options.env = {{"B", "options"}};
  // A comes from the defaults and B from the options, which win key by key without replacing the
  // whole environment. The default user debian gives uid 1000 and, with no cwd set, its home
  // directory.
  auto out = sb.exec_with({"sh", "-c", "echo $(id -u) $A $B $PWD"}, options);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text(), "1000 defaults options /home/debian\n");
  // A user set in the options overrides the default one, so the same handle now runs as uid 0.
  options.user = "root";
  options.cwd = "/tmp";
  EXPECT_EQ(sb.exec_with({"sh", "-c", "echo $(id -u) $PWD; exit 3"}, options).stdout_text(), "0 /tmp\n");
  // A command that exits non-zero is an ordinary result carrying its code, not an exception.
  EXPECT_EQ(sb.exec_with({"sh", "-c", "exit 3"}, options).exit_code, 3);
  auto copy = sb.clone();
  EXPECT_EQ(copy->instance_name(), "web");
  // The options are empty here, so uid 1000 can only come from exec defaults that the clone took
  // over.
  EXPECT_EQ(copy->exec_stream({"id", "-u"}, {}).collect_output().stdout_text(), "1000\n");
}

}  // namespace
}  // namespace kyv_core::sandbox

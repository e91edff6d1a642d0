/*
 * Runs a controller against the simulator and follows stacks from deploy to removal. Each fixture
 * test hands over a definition, waits for a state within a time limit, and then compares the
 * statuses, the events and the requests that the simulator has seen. The restart budget test needs
 * no controller and calls the health check directly with made-up restart times. Since the worker
 * acts on its own thread, the tests poll for a result and do not expect it right after a call.
 */
#include "kyv_core/stack/controller/worker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kyv_core/error.h"
#include "kyv_core/org/client.h"
#include "kyv_core/stack/def.h"
#include "support/paths.h"
#include "support/sim.h"

namespace kyv_core::stack::controller {
namespace {

using nlohmann::json;

// No org is named, so the stack belongs to the default org, whose project SetUp creates.
StackDef def_of(const json& services) {
  return StackDef::from_json_value(
      {{"name", "web"}, {"file", {{"services", services}}}, {"base_dir", "/srv"}, {"deployed_at", 1}});
}

class ControllerWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.add_image({"base"});
    sim.create_project("kyv-default");
    client.socket = sim.socket();
    org_client = kyv_core::org::client(client, org::OrgId::default_org());
    // Started last, once the image and the project exist. The 200 ms is how long the worker sleeps
    // between passes; a test below gives an hour in the same place.
    c.emplace(Controller::start_with(client, Store::open(dir.path()), std::chrono::milliseconds(200), nullptr,
                                     nullptr));
  }
  void TearDown() override { c->shutdown(); }

  // Waits (bounded) until the service shows the state with `running` replicas.
  ServiceStatus wait_for(const std::string& service, const std::string& state, std::uint32_t running) {
    // Keeps the last status seen, so that the failure text after the time limit can tell where the
    // service got stuck.
    ServiceStatus last;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& s : c->service_statuses("web")) {
        if (s.service == service) last = s;
      }
      if (last.state == state && last.running == running) return last;
      // Sleeps for a new event, but at most 250 ms, so a change of state that brings no event is
      // still noticed.
      c->wait_events(c->events(0, 0).first, 1, std::chrono::milliseconds(250));
    }
    // Records a failure without ending the test, so the caller still gets a status and goes on
    // with its own checks.
    ADD_FAILURE() << service << " is " << last.state << " with " << last.running << ": "
                  << last.message.value_or("");
    return last;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& e : c->events(0, 1000).second) out.push_back(e.message);
    return out;
  }

  kyv_test::Sim sim;
  kyv_test::TempDir dir;
  kyv_core::client::Client client;
  kyv_core::client::Client org_client;  // the default org's project, where replicas live
  // Declared last and so destroyed first, while the simulator, the directory and the clients still
  // exist.
  std::optional<Controller> c;
};

TEST_F(ControllerWorker, DeploysConvergesScalesAndRemoves) {
  c->deploy(def_of({{"app", {{"image", "base"}, {"deploy", {{"replicas", 3}}}}}}));
  auto st = wait_for("app", "converged", 3);
  EXPECT_EQ(st.instances.size(), 3u);
  auto listed = instances::list_instances(org_client, "web", std::string("app"));
  ASSERT_EQ(listed.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    // Slots count from 1 and the list comes in slot order: i = 0, 1, 2 expects slots 1, 2, 3.
    EXPECT_EQ(listed[i].slot, i + 1);
    EXPECT_EQ(listed[i].rev, c->definition("web").revision("app"));
    EXPECT_EQ(listed[i].status, "Running");
  }
  // The follower's view.
  RolloutView view(*c);
  auto states = view.status("web");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].state, "converged");
  EXPECT_EQ(states[0].replicas, 3u);

  c->scale("web", "app", 1);
  wait_for("app", "converged", 1);
  listed = instances::list_instances(org_client, "web", std::string("app"));
  ASSERT_EQ(listed.size(), 1u);
  // Scaling down takes the higher slots, so slot 1 is the one that stays.
  EXPECT_EQ(listed[0].slot, 1u);
  int scaled = 0;
  // rfind from position 0 can match only at the start, which makes it a prefix test. Each match
  // adds one, and going from 3 replicas to 1 gives 2.
  for (const auto& msg : messages()) scaled += msg.rfind("scaling down: removing web-app-", 0) == 0;
  EXPECT_EQ(scaled, 2);

  c->remove("web", false, std::chrono::seconds(120));
  EXPECT_TRUE(instances::list_instances(org_client, "web", std::nullopt).empty());
}

TEST_F(ControllerWorker, WaitsForItsDependency) {
  // db can never come up, which keeps app in its waiting state for as long as the test looks.
  c->deploy(def_of({{"app", {{"image", "base"}, {"depends_on", json::array({"db"})}}},
                    // A check that cannot run fails every pass the same way.
                    {"db", {{"image", "base"}, {"healthcheck", {{"test", json::array({"CMD", "true"})}, {"interval", "soon"}}}}}}));
  auto st = wait_for("app", "waiting", 0);
  // The list form of depends_on names no condition, and ServiceStarted is what it gets.
  EXPECT_EQ(st.message, "waiting for db (ServiceStarted)");
  // A failing pass is announced once however often it repeats.
  wait_for("db", "failing", 0);
  // Leaves up to a second, enough for a few more passes at 200 ms, in which a repeated error event
  // would show.
  c->wait_events(c->events(0, 0).first, 1, std::chrono::seconds(1));
  int errors = 0;
  for (const auto& e : c->events(0, 1000).second) errors += e.service == "db" && e.level == "error";
  EXPECT_EQ(errors, 1);
  // Neither service got as far as asking for an instance: app waited and db failed before that
  // step.
  EXPECT_TRUE(sim.requests("POST", "/1.0/instances").empty());
}

TEST_F(ControllerWorker, ASleepingWorkerEndsAtOnceOnShutdown) {
  // Has a store directory of its own, because the fixture's controller is running on the other
  // one.
  auto slow = Controller::start_with(client, Store::open(dir.path() / "slow"), std::chrono::hours(1), nullptr,
                                     nullptr);
  slow.apply(std::make_shared<const StackDef>(def_of({{"app", {{"image", "missing-image"}}}})));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The first event shows that the worker has taken up the stack. Without this wait, shutdown
  // could come before it had done anything.
  while (slow.events(0, 10).second.empty() && std::chrono::steady_clock::now() < until) {
    slow.wait_events(0, 10, std::chrono::milliseconds(250));
  }
  auto t0 = std::chrono::steady_clock::now();
  slow.shutdown();
  // Well under the hour the worker would otherwise sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

}  // namespace
}  // namespace kyv_core::stack::controller

namespace kyv_core::stack::controller {
namespace {

TEST(ControllerHealth, RestartBudget) {
  using namespace std::chrono_literals;
  // One reading serves both the ages and the check, so a restart 60 s old lies exactly on the edge
  // of a 1m window.
  auto now = clock::system().now();
  auto policy = [](std::optional<std::uint32_t> max, std::optional<std::string> window) {
    spec::RestartPolicy p;
    p.max_attempts = max;
    p.window = std::move(window);
    return std::optional<spec::RestartPolicy>(p);
  };
  struct Case {
    std::optional<spec::RestartPolicy> policy;
    std::vector<clock::Duration> ages;  // of the counted restarts
    bool spent;
    std::size_t left;
  };
  // A budget is spent when the restarts still counted reach max_attempts. With a limit of 2 and a
  // window of 1m, ages 30s and 2h leave one restart, so it is not spent. A limit of 0 is spent
  // with no restart at all, no limit is never spent, and a window that does not parse drops
  // nothing.
  const Case cases[] = {
      {std::nullopt, {1s, 2s, 3s}, false, 3},
      {policy(std::nullopt, "1m"), {1s}, false, 1},
      {policy(0, std::nullopt), {}, true, 0},
      {policy(2, std::nullopt), {1h, 2h}, true, 2},
      {policy(2, "not a duration"), {1h, 2h}, true, 2},
      {policy(2, "1m"), {30s, 2h}, false, 1},
      {policy(2, "1m"), {30s, 60s}, true, 2},  // exactly as old as the window stays
  };
  for (const auto& c : cases) {
    health::InstRt rt;
    // Ages are listed newest first and pushed in reverse, so the restarts stand oldest first, as
    // they would have happened.
    for (auto a = c.ages.rbegin(); a != c.ages.rend(); ++a) rt.restarts.push_back(now - *a);
    EXPECT_EQ(health::restart_budget_spent(rt, c.policy, now), c.spent);
    // The check removes expired restarts from the record itself, so the size is read after the
    // call.
    EXPECT_EQ(rt.restarts.size(), c.left);
  }
}

TEST_F(ControllerWorker, AStoppedReplicaIsStartedWithinItsBudget) {
  // With one attempt an hour, the first stop finds no restart counted and may still be healed.
  c->deploy(def_of({{"app",
                     {{"image", "base"},
                      {"deploy", {{"restart_policy", {{"max_attempts", 1}, {"window", "1h"}}}}}}}}));
  wait_for("app", "converged", 1);
  auto name = instances::list_instances(org_client, "web", std::string("app")).at(0).name;
  // Goes straight to the simulator, behind the controller's back, and waits for the operation, so
  // the replica is down when this returns.
  auto stop = [&] {
    auto r = sim.request("PUT", "/1.0/instances/" + name + "/state?project=kyv-default", R"({"action":"stop","force":true})");
    sim.wait(r.json()["operation"]);
  };
  auto seen = [&](const std::string& text) {
    int n = 0;
    for (const auto& m : messages()) n += m == text;
    return n;
  };
  stop();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen(name + " is Stopped; starting it") == 0 && std::chrono::steady_clock::now() < until) {
    c->wait_events(c->events(0, 0).first, 1, std::chrono::milliseconds(250));
  }
  EXPECT_EQ(seen(name + " is Stopped; starting it"), 1);
  wait_for("app", "converged", 1);
  // Its creation's start, the stop and one start by healing.
  until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The event alone does not prove that the start was sent, so the requests are counted as well,
  // under the same time limit.
  while (sim.requests("PUT", "/1.0/instances/" + name + "/state").size() < 3 &&
         std::chrono::steady_clock::now() < until) {
    c->wait_events(c->events(0, 0).first, 1, std::chrono::milliseconds(250));
  }
  EXPECT_EQ(sim.requests("PUT", "/1.0/instances/" + name + "/state").size(), 3u);
}

}  // namespace
}  // namespace kyv_core::stack::controller

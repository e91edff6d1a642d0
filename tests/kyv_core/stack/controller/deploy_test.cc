/*
 * Runs a Controller against a simulated daemon and a store in a temporary directory, both new for
 * each test. The tests build stack definitions from JSON, pass them through validate, deploy,
 * scale, rollback or remove, and compare the returned change lists with the controller's own view.
 * Where it matters they also open the store a second time to see what is on disk, or count the
 * requests the simulator logged. Workers run in the background, so checks on their work poll with
 * a deadline, and one test stops them before placing statuses by hand.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kyv_core/error.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/def.h"
#include "support/paths.h"
#include "support/sim.h"

namespace kyv_core::stack::controller {
namespace {

using nlohmann::json;

// The services sit under file, next to the stack's own fields. deployed_at is a constant, so equal
// arguments give equal documents.
json doc(const json& services, const std::string& name = "web") {
  return {{"name", name}, {"file", {{"services", services}}}, {"base_dir", "/srv"}, {"deployed_at", 1}};
}

StackDef def_of(const json& services, const std::string& name = "web") {
  return StackDef::from_json_value(doc(services, name));
}

// Gives one digest for each reference, so a pinned value is easy to recognise, and notes one entry
// per call, so the size of asked is the number of lookups.
struct FakeRegistry : ImageResolver {
  std::vector<std::string> asked;
  std::string resolve(const org::OrgId& org, const registry::ImageRef& ref) override {
    asked.push_back(org.str());
    (void)ref;
    return "sha256:" + std::string(64, 'a');
  }
};

class ControllerDeploy : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.create_project("kyv-default");
    client.socket = sim.socket();
    // PinImages depends on a controller started this way having no registry until the test assigns
    // one through inner().
    c = Controller::start_with(client, Store::open(dir.path()), std::chrono::seconds(60), nullptr, nullptr);
  }
  // Stops the workers while sim and dir still exist, since members are destroyed after TearDown. c
  // is empty if SetUp threw before the assignment. A test may already have shut the controller
  // down, so a second call has to be harmless.
  void TearDown() override {
    if (c) c->shutdown();
  }
  Controller& ctl() { return *c; }
  // Keeps the order of the list, so a comparison also checks the order in which changes are
  // reported, as in "app unchanged" before "db remove".
  std::vector<std::string> changes(const std::vector<DeployChange>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.service + " " + d.change);
    return out;
  }
  kyv_test::Sim sim;
  kyv_test::TempDir dir;
  kyv_core::client::Client client;
  std::optional<Controller> c;
};

TEST_F(ControllerDeploy, ValidateRefusesWhatCannotRun) {
  struct Case {
    const char* what;
    json services;
    const char* message;
  };
  const Case cases[] = {
      {"too many replicas", {{"app", {{"image", "nginx"}, {"deploy", {{"replicas", 101}}}}}},
       "service app: replicas is at most 100"},
      {"unknown dependency", {{"app", {{"image", "nginx"}, {"depends_on", json::array({"db"})}}}},
       "service app: depends_on \"db\" is not a service of this stack"},
      {"domain without port",
       {{"app", {{"image", "nginx"}, {"domains", json::array({{{"host", "shop.example.com"}}})}}}},
       "service app: domain \"shop.example.com\": needs port (or redirect)"},
  };
  for (const auto& k : cases) {
    sim.clear_log();
    try {
      ctl().validate(def_of(k.services));
      // Reached when validate accepts the definition. The failure is not fatal, so the remaining
      // cases still run.
      ADD_FAILURE() << k.what;
    } catch (const error::Error& e) {
      EXPECT_EQ(e.message(), k.message) << k.what;
    }
  }
  // Colliding sanitised names are the stack model's refusal.
  EXPECT_THROW(ctl().validate(def_of({{"my_app", {{"image", "nginx"}}}, {"my-app", {{"image", "nginx"}}}})),
               error::Error);
  EXPECT_THROW(ctl().validate(def_of({{"app", {{"image", "nginx"}}}}, "Bad_Name")), error::Error);
  // The upper bound is inclusive: 100 passes here while 101 is refused above. A throw would fail
  // the test.
  ctl().validate(def_of({{"app", {{"image", "nginx"}, {"deploy", {{"replicas", 100}}}}}}));
}

TEST_F(ControllerDeploy, DeployTwiceKeepsOneLevelOfPreviousAndTheForceCounters) {
  auto first = ctl().deploy(def_of({{"app", {{"image", "nginx"}}}}));
  EXPECT_EQ(changes(first), std::vector<std::string>{"app create"});
  ctl().redeploy("web", "app");
  ctl().redeploy("web", "app");
  EXPECT_EQ(ctl().definition("web").force.at("app"), 2u);
  // This definition comes without force counters. The service still reads as unchanged and the
  // count is still 2 afterwards, so deploy has to carry the counters over from the definition it
  // replaces.
  auto second = ctl().deploy(def_of({{"app", {{"image", "nginx"}}}}));
  EXPECT_EQ(changes(second), std::vector<std::string>{"app unchanged"});
  auto third = ctl().deploy(def_of({{"app", {{"image", "nginx"}}}}));
  auto d = ctl().definition("web");
  EXPECT_EQ(d.force.at("app"), 2u);
  ASSERT_TRUE(d.previous);
  // After three deployments the second is kept as previous and the first is gone. Without that cut
  // each deployment would nest all earlier ones in the stored document.
  EXPECT_FALSE(d.previous->previous);
  // What is stored is what runs.
  auto stored = Store::open(dir.path()).load_all();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], d);
  try {
    ctl().redeploy("web", "nope");
    ADD_FAILURE();
  } catch (const error::Error& e) {
    EXPECT_TRUE(e.is_not_found());
  }
}

// Rollback swaps the current and the previous definition, so a second one undoes the first. Here
// {app, db} goes back to {app}, which removes db, and then forward to {app, db}, which creates it
// again.
TEST_F(ControllerDeploy, RollbackTwiceReturnsToWhereTheFirstLeft) {
  // No stack of that name exists yet. After the first deployment the refusal has another cause:
  // the stack is there but has nothing to go back to.
  EXPECT_THROW(ctl().rollback("web"), error::Error);
  ctl().deploy(def_of({{"app", {{"image", "nginx"}}}}));
  try {
    ctl().rollback("web");
    ADD_FAILURE();
  } catch (const error::Error& e) {
    EXPECT_EQ(e.message(), "stack web has no previous deployment");
  }
  ctl().deploy(def_of({{"app", {{"image", "nginx"}}}, {"db", {{"image", "nginx"}}}}));
  auto back = ctl().rollback("web");
  EXPECT_EQ(changes(back), (std::vector<std::string>{"app unchanged", "db remove"}));
  EXPECT_EQ(ctl().definition("web").file.services.size(), 1u);
  auto again = ctl().rollback("web");
  EXPECT_EQ(changes(again), (std::vector<std::string>{"app unchanged", "db create"}));
  EXPECT_EQ(ctl().definition("web").file.services.size(), 2u);
}

TEST_F(ControllerDeploy, ScaleChecksTheCount) {
  ctl().deploy(def_of({{"app", {{"image", "nginx"}}}}));
  try {
    ctl().scale("web", "app", 250);
    ADD_FAILURE();
  } catch (const error::Error& e) {
    EXPECT_EQ(e.message(), "service app: replicas is at most 100");
  }
  ctl().scale("web", "app", 3);
  EXPECT_EQ(ctl().definition("web").wanted_replicas("app"), 3u);
  // A new count changes the definition in place and does not become a deployment that rollback
  // could return to.
  EXPECT_FALSE(ctl().definition("web").previous);
  EXPECT_THROW(ctl().scale("web", "nope", 1), error::Error);
  EXPECT_THROW(ctl().scale("nope", "app", 1), error::Error);
}

// Of the three images, a names a tag and gets a digest, b already carries its digest and gets no
// entry, and c is not a registry reference.
TEST_F(ControllerDeploy, PinImagesRecordsOnlyTagReferences) {
  auto reg = std::make_shared<FakeRegistry>();
  auto def = def_of({{"a", {{"image", "registry:shop:1.0"}}},
                     {"b", {{"image", "registry:shop@sha256:" + std::string(64, 'b')}}},
                     {"c", {{"image", "nginx"}}}});
  EXPECT_THROW(ctl().pin_images(def), error::Error);  // no registry on this host
  ctl().inner()->registry = reg;
  // A leftover entry for an image that needs no pin: it has to be gone afterwards, so pin_images
  // may not simply add to the map.
  def.images["c"] = "stale";
  ctl().pin_images(def);
  EXPECT_EQ(def.images, (std::map<std::string, std::string>{{"a", "sha256:" + std::string(64, 'a')}}));
  // Two lookups but one entry: being looked up does not by itself record a pin.
  EXPECT_EQ(reg->asked.size(), 2u);
}

TEST_F(ControllerDeploy, RemoveDeletesTheReplicasAndWaitsForTheWorkers) {
  ctl().deploy(def_of({{"app", {{"image", "nginx"}}}}));
  sim.add_instance("web-app-1-abcd", "kyv-default", "Stopped", "container",
                   {{"config", {{"user.kyv.stack", "web"}, {"user.kyv.service", "app"}, {"user.kyv.slot", "1"}}}});
  // The label web2 starts with web, so a match by prefix would delete this instance as well.
  sim.add_instance("other", "kyv-default", "Stopped", "container", {{"config", {{"user.kyv.stack", "web2"}}}});
  ctl().remove("web", false, std::chrono::seconds(60));
  EXPECT_THROW(ctl().definition("web"), error::Error);
  EXPECT_TRUE(Store::open(dir.path()).load_all().empty());
  EXPECT_EQ(sim.requests("DELETE", "/1.0/instances/web-app-1-abcd").size(), 1u);
  EXPECT_TRUE(sim.requests("DELETE", "/1.0/instances/other").empty());
  try {
    ctl().remove("web", false, std::chrono::seconds(1));
    ADD_FAILURE();
  } catch (const error::Error& e) {
    EXPECT_TRUE(e.is_not_found());
  }
}

TEST_F(ControllerDeploy, ARemoveThatCannotDeleteTheFileKeepsTheStack) {
  ctl().deploy(def_of({{"app", {{"image", "nginx"}}}}));
  auto path = Store::open(dir.path()).path(org::OrgId::default_org(), "web");
  // Puts a directory with content where the stack's file was. Removing it as a file fails even for
  // root, which permission bits would not ensure.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path / "inside");
  EXPECT_THROW(ctl().remove("web", false, std::chrono::seconds(1)), error::Error);
  EXPECT_EQ(ctl().definitions().size(), 1u);
  EXPECT_EQ(ctl().definition("web").name, "web");
}

}  // namespace
}  // namespace kyv_core::stack::controller

namespace kyv_core::stack::controller {
namespace {

// A deploy wakes the workers of the services it changes; a settled one it
// leaves as it was keeps its schedule, unless the stack around it changed.
TEST_F(ControllerDeploy, ADeployWakesOnlyTheServicesItChanges) {
  sim.add_image({"base"});
  // The round goes into the environment of a alone, so moving from "1" to "2" changes a and leaves
  // b as it was.
  auto def_at = [](const std::string& round, const json& volumes) {
    json d = doc({{"a", {{"image", "base"}, {"command", {"sleep", "infinity"}}, {"environment", {{"ROUND", round}}}}},
                  {"b", {{"image", "base"}, {"command", {"sleep", "infinity"}}}}});
    d["file"]["volumes"] = volumes;
    return StackDef::from_json_value(d);
  };
  auto settle = [&](const StackDef& def) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      int done = 0;
      for (const auto& s : ctl().service_statuses("web")) {
        // The revision has to match too, or the converged status left from the deployment before
        // would end the wait at once.
        if (s.state == "converged" && s.rev == def.revision(s.service) && s.running == 1) ++done;
      }
      if (done == 2) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      // The cap of 250 ms bounds the delay if a status changes between the reading above and this
      // call.
      ctl().wait_status_change(ctl().status_generation(), std::chrono::milliseconds(250));
    }
  };
  // The passes of a service since the log was last cleared: each begins
  // with its listing.
  auto passes_of = [&](const std::string& service) {
    const std::string tail = "kyv.service%20eq%20" + service;
    int n = 0;
    for (const auto& r : sim.requests("GET", "/1.0/instances?")) {
      const std::string path = r.value("path", "");
      auto at = path.find(tail);
      // The name must end the path or be followed by an ampersand; otherwise a search for a would
      // also count the listings of a service named app.
      if (at != std::string::npos && (at + tail.size() == path.size() || path[at + tail.size()] == '&')) ++n;
    }
    return n;
  };
  ctl().deploy(def_at("1", json::object()));
  ASSERT_TRUE(settle(def_at("1", json::object())));
  sim.clear_log();

  ctl().deploy(def_at("2", json::object()));
  ASSERT_TRUE(settle(def_at("2", json::object())));
  EXPECT_GT(passes_of("a"), 0);
  EXPECT_EQ(passes_of("b"), 0);

  // A volume of the stack's own is around every service: both are woken.
  sim.clear_log();
  const json volumes = {{"cache", json::object()}};
  ctl().deploy(def_at("2", volumes));
  // The listing comes from a worker after deploy has returned, so it is polled for. The round
  // stays "2", which leaves the new volume as the one difference.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (passes_of("b") == 0 && std::chrono::steady_clock::now() < until) {
    ctl().wait_status_change(ctl().status_generation(), std::chrono::milliseconds(100));
  }
  EXPECT_GT(passes_of("b"), 0);
}

TEST_F(ControllerDeploy, OrgLimitsWakeOnlyServicesRefusedByAQuota) {
  ctl().deploy(def_of({{"a", {{"image", "nginx"}}}, {"b", {{"image", "nginx"}}}, {"c", {{"image", "nginx"}}}}));
  // The workers stop (their entries stay), so nothing publishes over the
  // statuses placed here.
  ctl().shutdown();
  auto& in = *ctl().inner();
  {
    // The statuses are shared with the controller, so they are written under its mutex, keyed by
    // stack and service.
    std::lock_guard l(in.status_mu);
    auto set = [&](const std::string& svc, const std::string& state, std::optional<std::string> msg) {
      ServiceStatus s;
      s.service = svc;
      s.state = state;
      s.message = std::move(msg);
      in.statuses[{"web", svc}] = s;
    };
    set("a", "failing", "org default is at its instances quota (3): remove one, or raise it");
    set("b", "failing", "image not found");
    set("c", "converged", "project limit (4)");
  }
  // Only a counts: it is failing and its message speaks of a quota. b fails for another reason,
  // and c mentions a limit but has converged. The org acme below has no stacks, hence 0.
  EXPECT_EQ(ctl().org_limits_changed(org::OrgId::default_org()), 1u);
  EXPECT_EQ(ctl().org_limits_changed(org::OrgId::parse("acme")), 0u);
}

}  // namespace
}  // namespace kyv_core::stack::controller

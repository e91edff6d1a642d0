// A stack's whole life through the controller's own interface.
#include <gtest/gtest.h>

#include <chrono>

#include "kyv_core/stack/deployments.h"
#include "fixture.h"

namespace kyv_core::stack::controller {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::SimController;
using testing::stack_of;

// Drives one stack through deploy, roll, heal, scale, rollback and removal on the simulator, with
// deployment records kept beside the controller.
class ControllerEndToEnd : public SimController {
 protected:
  // The value goes into the environment variable V, so two calls with different values give
  // definitions with different revisions. The order selects how a replica is swapped, and the
  // replica count stays at three for both.
  StackDef revision(const std::string& value, const std::string& order) {
    return stack_of({{"app",
                      {{"image", "base"},
                       {"environment", {{"V", value}}},
                       {"deploy", {{"replicas", 3}, {"update_config", {{"monitor", "0s"}, {"order", order}}}}}}}});
  }
  // The deployment record of the current definition, followed to its end.
  deployments::Deployment follow(const std::string& action) {
    // The record is opened by this helper, not by the deploy call, so call it after the deploy or
    // rollback it should describe. It follows the rollout through a view on the controller for at
    // most 120 seconds, then reads the record back, so the result carries the final status and
    // events rather than the values set here.
    deployments::Deployment d;
    d.stack = "web";
    d.action = action;
    d.services = {"app"};
    auto started = meta.start(org::OrgId::default_org(), d);
    RolloutView view(*c);
    meta.follow(view, org::OrgId::default_org(), "web", started.id, 120s);
    return meta.deployment(org::OrgId::default_org(), "web", started.id);
  }
  ServiceStatus settled(const std::string& rev, std::uint32_t replicas) {
    return wait_until("web", "app", [&](const ServiceStatus& s) {
      return s.state == "converged" && s.rev == rev && s.running == replicas && s.healthy == replicas &&
             s.instances.size() == replicas;
    });
  }
  // Base class members are built before this one, so the fixture's temporary directory already
  // exists when the path is taken.
  deployments::StackMeta meta{dir.path() / "meta"};
};

TEST_F(ControllerEndToEnd, DeployRollHealScaleRollBackAndRemove) {
  // Deployed and converged, its record followed to done.
  c->deploy(revision("1", "stop-first"));
  // Taken right after the deploy, because the next deploy replaces the current definition; the
  // rollback at the end is compared with this value.
  auto first = c->definition("web").revision("app");
  auto record = follow("deploy");
  EXPECT_EQ(record.status, deployments::Status::Done) << record.error.value_or("");
  auto st = settled(first, 3);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(st.instances[i].slot, i + 1);
  EXPECT_TRUE(c->status("web").converged);
  bool logged = false;
  for (const auto& line : record.events) logged = logged || line.message.rfind("rollout of rev " + first, 0) == 0;
  EXPECT_TRUE(logged) << record.log();

  // A new revision rolled start-first: each old replica retired once its
  // successor serves.
  auto before = replicas();
  c->deploy(revision("2", "start-first"));
  auto second = c->definition("web").revision("app");
  EXPECT_EQ(follow("deploy").status, deployments::Status::Done);
  st = settled(second, 3);
  for (const auto& old : before) {
    // index_of gives -1 when nothing matches, so zero or more means the event was found.
    EXPECT_GE(index_of("slot " + std::to_string(old.slot) + ": "), 0);
    EXPECT_GE(index_of("slot " + std::to_string(old.slot) + ": web-app-"), 0);
    bool retired = false;
    for (const auto& e : all_events()) retired = retired || e.message.ends_with("; retiring " + old.name);
    EXPECT_TRUE(retired) << old.name;
  }
  EXPECT_TRUE(c->status("web").has_previous);

  // A killed replica is started again.
  auto victim = replicas().at(1).name;
  // The stop goes straight to the simulator, so the controller has to notice it by itself.
  // Replicas are listed by slot, which makes index 1 the replica of slot 2.
  auto r = sim.request("PUT", "/1.0/instances/" + victim + "/state?project=kyv-default",
                       R"({"action":"stop","force":true})");
  sim.wait(r.json()["operation"]);
  wait_event(victim + " is Stopped; starting it");
  // The restart count is part of the condition because a status published before the stop is also
  // converged with three healthy replicas and would end the wait too early.
  st = wait_until("web", "app", [&](const ServiceStatus& s) {
    return s.state == "converged" && s.healthy == 3 && s.instances.size() == 3 && s.instances[1].restarts == 1;
  });
  EXPECT_EQ(st.instances[1].name, victim);
  EXPECT_TRUE(st.instances[1].in_rotation);

  // Scaled to one replica.
  c->scale("web", "app", 1);
  // Scaling keeps the revision: the wait still asks for the second one, now with a single replica.
  st = settled(second, 1);
  EXPECT_EQ(replicas().size(), 1u);

  // Rolled back to the first revision, with its three replicas.
  c->rollback("web");
  // The count of three comes back with the first definition, although the stack was scaled to one
  // in between.
  EXPECT_EQ(c->definition("web").revision("app"), first);
  EXPECT_EQ(follow("rollback").status, deployments::Status::Done);
  settled(first, 3);

  // Removed: no replica, no status, no definition.
  c->remove("web", false, 120s);
  EXPECT_TRUE(replicas().empty());
  EXPECT_TRUE(c->list().empty());
  EXPECT_GE(index_of("removing web-app-"), 0);
}

}  // namespace
}  // namespace kyv_core::stack::controller

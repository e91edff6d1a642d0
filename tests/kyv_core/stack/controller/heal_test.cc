/*
 * Breaks running replicas from outside the controller and checks how it repairs them, or leaves
 * them alone when the restart policy says so. Each test first waits for a converged service and
 * notes the replica's name, then does the damage through a command in the guest or a state request
 * to the simulator. Comparing names afterwards tells a repaired replica from a replacement. The
 * last test adds a secret store and checks that secret files return after a restart.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "kyv_core/sandbox.h"
#include "fixture.h"

namespace kyv_core::stack::controller {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::SimController;
using testing::stack_of;

class ControllerHeal : public SimController {
 protected:
  // A failed assertion here returns from this helper only; the calling test is marked as failed
  // but continues.
  void run_in(const std::string& name, const std::vector<std::string>& argv) {
    auto out = kyv_core::sandbox::Sandbox::get(org_client, name).exec_with(argv, {});
    ASSERT_EQ(out.exit_code, 0) << out.stderr;
  }
  // Counts what has been published so far, so wait for a later event before expecting an exact
  // number.
  int count(const std::string& prefix) {
    int n = 0;
    for (const auto& e : all_events()) n += e.message.rfind(prefix, 0) == 0;
    return n;
  }
};

// The health check fails as soon as /tmp/sick exists, and one failed probe is enough because
// retries is 1. Restarting the app leaves the file in place, so restarts cannot cure it; only a
// new instance, which lacks the file, becomes healthy.
TEST_F(ControllerHeal, AnUnhealthyAppIsRestartedThriceThenReplaced) {
  c->deploy(stack_of({{"app",
                       {{"image", "base"},
                        {"command", json::array({"sleep", "infinity"})},
                        {"healthcheck",
                         {{"test", json::array({"CMD-SHELL", "test ! -f /tmp/sick || { echo sick; exit 1; }"})},
                          {"interval", "300ms"},
                          {"start_interval", "300ms"},
                          {"start_period", "0s"},
                          {"retries", 1}}},
                        {"deploy", {{"update_config", {{"monitor", "0s"}}}}}}}}));
  auto st = wait_state("web", "app", "converged", 1);
  ASSERT_EQ(st.instances.size(), 1u);
  EXPECT_EQ(st.instances[0].health, "healthy");
  auto sick = st.instances[0].name;
  run_in(sick, {"touch", "/tmp/sick"});

  wait_event(sick + " stayed unhealthy through 3 restarts; replacing it");
  // The replacement event comes after the last restart, so the count is final here. The text in
  // brackets is what the check itself printed.
  EXPECT_EQ(count(sick + " is unhealthy (sick); restarting its app"), 3);
  // The name is part of the condition, since a converged status with one instance could also
  // describe the old replica.
  st = wait_until("web", "app", [&](const ServiceStatus& s) {
    return s.state == "converged" && s.instances.size() == 1 && s.instances[0].name != sick;
  });
  EXPECT_EQ(st.instances[0].health, "healthy");
  EXPECT_EQ(st.instances[0].restarts, 0u);  // a replacement starts a budget of its own
  for (const auto& r : replicas()) EXPECT_NE(r.name, sick);
}

TEST_F(ControllerHeal, AStoppedReplicaWithConditionNoneIsLeftAlone) {
  c->deploy(stack_of({{"app",
                       {{"image", "base"},
                        {"deploy",
                         {{"restart_policy", {{"condition", "none"}}}, {"update_config", {{"monitor", "0s"}}}}}}}}));
  auto name = wait_state("web", "app", "converged", 1).instances.at(0).name;
  // Stopped behind the controller's back, so the only thing that can keep it from being started
  // again is the restart policy.
  auto r = sim.request("PUT", "/1.0/instances/" + name + "/state?project=kyv-default",
                       R"({"action":"stop","force":true})");
  sim.wait(r.json()["operation"]);
  // Left alone does not mean fine: the service is reported as failing with nothing running, and
  // the replica stays listed but out of rotation.
  auto st = wait_state("web", "app", "failing", 0);
  EXPECT_FALSE(st.instances.at(0).in_rotation);
  EXPECT_EQ(st.message, "some replicas are not healthy");
  // Several passes later it is still stopped, without a word about it.
  c->wait_events(c->events(0, 0).first, 1000, 2s);
  // The wait above asks for 1000 events so that its two-second limit ends it. A wait for a single
  // event could return before the controller had a chance to act wrongly.
  EXPECT_EQ(count(name + " is Stopped"), 0);
  EXPECT_EQ(replicas().at(0).status, "Stopped");
}

}  // namespace
}  // namespace kyv_core::stack::controller

#include "kyv_core/secrets.h"
#include "kyv_core/stack/secrets.h"
#include "support/scoped_env.h"

namespace kyv_core::stack::controller {
namespace {

// Gives the controller a real secret store through the secrets hook. The store is made in the
// constructor, because the base SetUp asks for it when starting the controller.
class ControllerHealSecrets : public ControllerHeal {
 protected:
  ControllerHealSecrets() {
    // The environment must be set before the key sources are read from it. The other two variables
    // are removed so that settings of the machine running the tests cannot supply a different key.
    env.unset("KYV_AGE_KEY_FILE").unset("CREDENTIALS_DIRECTORY").set("KYV_AGE_KEY", key.str());
    store = std::make_shared<kyv_core::secrets::Secrets>(kyv_core::secrets::Secrets::open_or_create(
        store_dir.path(), kyv_core::secrets::keys::KeySources::from_env(), {}));
    store->put("default", "db", "s3cret");
  }
  std::shared_ptr<kyv_core::secrets::Secrets> secrets() override { return store; }
  std::string read_in(const std::string& name, const std::string& path) {
    auto out = kyv_core::sandbox::Sandbox::get(org_client, name).exec_with({"cat", path}, {});
    // A file that is missing and one that is empty both give an empty string.
    return out.exit_code == 0 ? out.stdout : "";
  }

  kyv_test::TempDir store_dir;
  kyv_test::ScopedEnv env;
  // Members are initialised before the constructor body, so the key is ready when it is put into
  // the environment.
  kyv_core::secrets::age::Identity key = kyv_core::secrets::age::Identity::generate();
  std::shared_ptr<kyv_core::secrets::Secrets> store;
};

TEST_F(ControllerHealSecrets, ANewInitProcessGetsItsSecretFilesAgain) {
  auto def = StackDef::from_json_value(
      {{"name", "web"},
       {"file",
        {{"services",
          {{"app",
            {{"image", "base"},
             {"secrets", json::array({"db"})},
             {"deploy", {{"update_config", {{"monitor", "0s"}}}}}}}}},
         {"secrets", {{"db", {{"external", true}}}}}}},
       {"base_dir", "/srv"},
       {"deployed_at", 1}});
  // Ties the name used by the service to the stored secret. The bindings have to be in the
  // definition before it is deployed.
  def.secrets = secrets::bind_reporting(*store, org::OrgId::default_org(), "web", def.file, {}, false, false).bindings;
  c->deploy(def);
  auto name = wait_state("web", "app", "converged", 1).instances.at(0).name;
  EXPECT_EQ(read_in(name, "/run/secrets/db"), "s3cret");

  // Gone from the guest, kept copy and all; a restart brings a new init.
  run_in(name, {"rm", "-rf", "/run/secrets", "/var/lib/kyv/secrets"});
  // Proves the file is really gone; otherwise the final check could pass on a leftover and show
  // nothing about restoring it.
  ASSERT_EQ(read_in(name, "/run/secrets/db"), "");
  auto r = sim.request("PUT", "/1.0/instances/" + name + "/state?project=kyv-default", R"({"action":"restart"})");
  sim.wait(r.json()["operation"]);
  auto until = std::chrono::steady_clock::now() + 60s;
  // The published status does not say whether the file is there, so this reads the guest itself
  // until the content returns or 60 seconds pass.
  while (read_in(name, "/run/secrets/db") != "s3cret" && std::chrono::steady_clock::now() < until) {
    c->wait_events(c->events(0, 0).first, 1, 250ms);
  }
  EXPECT_EQ(read_in(name, "/run/secrets/db"), "s3cret");
  EXPECT_EQ(replicas().at(0).name, name);  // the same replica, not a replacement
}

}  // namespace
}  // namespace kyv_core::stack::controller

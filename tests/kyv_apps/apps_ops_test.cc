// Creating, changing, deleting and waiting on apps, over a controller with
// no incusd behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "apps_fixture.h"
#include "kyv_apps/app.h"
#include "kyv_apps/apps.h"
#include "kyv_core/error.h"
#include "kyv_core/stack/names.h"

namespace kyv_apps::apps {
namespace {

using kyv_core::error::Error;
using nlohmann::json;

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

class AppOps : public testing::OfflineApps {
 protected:
  void SetUp() override {
    OfflineApps::SetUp();
    apps->project_create(org, "shop", "", {"production", "staging"});
  }
  static app::AppSpec spec(const json& extra = json::object()) {
    json j = {{"name", "api"}, {"project", "shop"}, {"source", {{"image", "docker:nginx:1.27"}}}};
    j.update(extra);
    return app::AppSpec::from_value(j);
  }
  void deploy(const std::string& stack, const std::vector<std::string>& services) {
    json svcs = json::object();
    for (const auto& s : services) svcs[s] = {{"image", "nginx"}};
    json j = {{"name", stack}, {"org", org.str()}, {"file", {{"services", svcs}}}, {"base_dir", "/srv"}, {"deployed_at", 1}};
    controller->apply(std::make_shared<const kyv_core::stack::StackDef>(kyv_core::stack::StackDef::from_json_value(j)));
  }
  // The services of the stack as the controller holds it.
  std::set<std::string> stack_services(const std::string& qualified) const {
    std::set<std::string> out;
    for (const auto& [name, _] : controller->definition(qualified).file.services) out.insert(name);
    return out;
  }
};

TEST_F(AppOps, Create) {
  EXPECT_EQ(message_of([&] { apps->create(org, spec({{"environment", "prod"}})); }),
            "environment prod in project shop (it has production, staging) not found");
  deploy("legacy", {"API"});
  apps->compose_attach(org, "shop", "staging", "legacy", false);
  EXPECT_EQ(message_of([&] { apps->create(org, spec({{"environment", "staging"}})); }),
            "app api: stack legacy in shop/staging has a service API, and both would be api.shop-staging; rename one");
  auto [rec, secret] = apps->create(org, spec());
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(secrets->get(org.str(), "app.api.webhook").value, secret);
  EXPECT_EQ(rec.next_deployment, 1u);
  EXPECT_EQ(apps->get(org, "api"), rec);
  EXPECT_EQ(message_of([&] { apps->create(org, spec()); }), "app api already exists");
  EXPECT_EQ(secrets->get(org.str(), "app.api.webhook").value, secret);

  EXPECT_EQ(message_of([&] { apps->create(org, spec({{"name", "web"}, {"env", "TOKEN=${{secret.web-token}}\n"}})); }),
            "secret web-token does not exist in org default; create it with `kyv secret create web-token --org default`");
  EXPECT_FALSE(fs::exists(Apps::app_dir(root, org, "web")));
}

TEST_F(AppOps, CallerCheckRunsBeforeAnythingIsWritten) {
  auto refuse_host_ports = [](const kyv_core::spec::SandboxSpec& s) {
    EXPECT_FALSE(s.labels.contains("kyv.app"));
    if (!s.ports.empty()) throw Error::invalid("ports refused");
  };
  EXPECT_EQ(message_of([&] { apps->create(org, spec({{"ports", {"0.0.0.0:8080:80"}}}), refuse_host_ports); }),
            "ports refused");
  EXPECT_FALSE(fs::exists(Apps::app_dir(root, org, "api")));
  EXPECT_FALSE(secrets->find(org.str(), "app.api.webhook"));
  apps->create(org, spec(), refuse_host_ports);
  EXPECT_EQ(message_of([&] { apps->update(org, "api", {{"ports", {"8080:80"}}}, refuse_host_ports); }), "ports refused");
  EXPECT_TRUE(apps->get(org, "api").spec.ports.empty());
}

TEST_F(AppOps, UpdateAndEnvSet) {
  auto [rec, _] = apps->create(org, spec({{"env", "A=1\n"}}));
  for (auto [patch, want] : std::vector<std::pair<json, std::string>>{
           {{{"name", "other"}}, "an app's name, project and environment are fixed; create a new app instead"},
           {{{"environment", "staging"}}, "an app's name, project and environment are fixed; create a new app instead"}}) {
    EXPECT_EQ(message_of([&] { apps->update(org, "api", patch); }), want) << patch.dump();
  }
  EXPECT_TRUE(message_of([&] { apps->update(org, "api", {{"replicas", "two"}}); }).starts_with("app api: "));
  auto changed = apps->update(org, "api", {{"replicas", 3}});
  EXPECT_EQ(changed.spec.replicas, 3u);
  auto expect = rec.spec;
  expect.replicas = 3;
  EXPECT_EQ(changed.spec, expect);
  EXPECT_EQ(changed.created_at, rec.created_at);

  EXPECT_NE(message_of([&] { apps->env_set(org, "api", "no equals sign"); }), "");
  EXPECT_EQ(apps->get(org, "api").spec.env, rec.spec.env);
  EXPECT_EQ(apps->env_set(org, "api", "B=2\n").spec.env.render(), "B=2\n");
}

TEST_F(AppOps, Delete) {
  apps->create(org, spec());
  // Refused while a deployment waits or runs; a worker whose last one is
  // final is only leaving, and the delete of a caller that saw it done
  // waits for it to leave.
  for (Status running : {Status::Queued, Status::Deploying}) {
    Deployment d;
    d.id = 1;
    d.app = "api";
    d.status = running;
    apps->save_dep(org, d);
    for (const Queue& q : {Queue{1, true, std::nullopt}, Queue{2, true, 1}, Queue{std::nullopt, true, 1}}) {
      {
        std::lock_guard lock(apps->inner()->queues_mu);
        apps->inner()->queues[{org.str(), "api"}] = q;
      }
      EXPECT_EQ(message_of([&] { apps->delete_app(org, "api"); }), "app api is deploying; delete it once that finishes");
      EXPECT_TRUE(fs::exists(Apps::app_dir(root, org, "api") / "app.json"));
    }
  }
  {
    Deployment d;
    d.id = 1;
    d.app = "api";
    d.status = Status::Done;
    apps->save_dep(org, d);
    std::lock_guard lock(apps->inner()->queues_mu);
    apps->inner()->queues[{org.str(), "api"}] = Queue{std::nullopt, true, 1};
  }
  // The worker leaves once the delete has closed the app to new deployments.
  std::atomic<bool> closed_first{false};
  std::thread leaver([&] {
    for (;;) {
      {
        std::lock_guard lock(apps->inner()->queues_mu);
        if (apps->inner()->closing.contains({org.str(), "api"})) {
          closed_first = true;
          apps->inner()->queues.erase({org.str(), "api"});
          break;
        }
      }
      std::this_thread::yield();
    }
    apps->inner()->queue_left.notify_all();
  });
  // Its stack is not deployed and its webhook secret already gone.
  secrets->remove(org.str(), "app.api.webhook");
  apps->delete_app(org, "api");
  leaver.join();
  EXPECT_TRUE(closed_first);
  EXPECT_FALSE(fs::exists(Apps::app_dir(root, org, "api")));
  EXPECT_EQ(message_of([&] { apps->get(org, "api"); }), "app api in org default not found");
}

TEST_F(AppOps, ADeploymentQueuedDuringADeleteIsRefused) {
  apps->create(org, spec());
  // The delete runs while a queueing sits between its two locks.
  std::string refused;
  apps->inner()->between_locks = [&](std::uint64_t) {
    apps->inner()->between_locks = nullptr;
    std::lock_guard lock(apps->inner()->queues_mu);
    apps->inner()->closing.insert({org.str(), "api"});
  };
  refused = message_of([&] { apps->enqueue(org, "api", Trigger::Manual, "alice", std::nullopt, std::nullopt); });
  EXPECT_EQ(refused, "app api is being deleted");
  EXPECT_EQ(message_of([&] { apps->enqueue(org, "api", Trigger::Manual, "alice", std::nullopt, std::nullopt); }),
            "app api is being deleted");
  {
    std::lock_guard lock(apps->inner()->queues_mu);
    EXPECT_FALSE(apps->inner()->queues.contains({org.str(), "api"}));
    apps->inner()->closing.clear();
  }
  EXPECT_EQ(apps->deployments(org, "api").front().status, Status::Cancelled);
}

// Deletes raced against queueings, 500 times. Each queued run goes
// through the real pipeline and splices the app into the controller's
// stack (no incusd here, so it then fails to converge at once); whichever
// side comes first, the deleted app leaves no service, no queue and no
// record, and nothing is refused with other than the documented texts.
TEST_F(AppOps, DeletesRacedAgainstQueueingsLeaveNothingBehind) {
  apps->inner()->probe = [](std::string_view, std::chrono::nanoseconds) {
    return kyv_core::image_check::ImageProbe::unchecked("offline");
  };
  apps->inner()->converge_limit = std::chrono::milliseconds(5);
  // The environment's stack outlives the app: deleting it is a redeploy.
  deploy("shop-production", {"keep"});
  const std::string qualified = kyv_core::stack::qualified(org, "shop-production");
  const std::set<std::string> queue_refusals = {"app api is being deleted", "app api in org default not found"};
  std::map<std::string, int> outcomes;
  for (int round = 0; round < 500; ++round) {
    apps->create(org, spec());
    const auto [queued, queue_refused, delete_refused, retries] =
        testing::race_delete(*apps, root, org, "api", static_cast<testing::RaceOrder>(round % 4), 3);
    ASSERT_EQ(delete_refused, "") << "round " << round;
    if (!queue_refused.empty()) {
      ASSERT_TRUE(queue_refusals.contains(queue_refused)) << "round " << round << ": " << queue_refused;
    }
    ++outcomes[fmt::format("{} queued, {}", queued, queue_refused.empty() ? "none refused" : queue_refused)];
    if (retries > 0) ++outcomes["delete waited for a run"];
    ASSERT_FALSE(stack_services(qualified).contains("api")) << "round " << round;
    ASSERT_TRUE(stack_services(qualified).contains("keep")) << "round " << round;
    {
      std::lock_guard lock(apps->inner()->queues_mu);
      ASSERT_FALSE(apps->inner()->queues.contains({org.str(), "api"})) << "round " << round;
      ASSERT_TRUE(apps->inner()->closing.empty()) << "round " << round;
    }
    ASSERT_FALSE(fs::exists(Apps::app_dir(root, org, "api"))) << "round " << round;
    ASSERT_FALSE(secrets->find(org.str(), "app.api.webhook")) << "round " << round;
  }
  // Both orders were met: a run the delete waited for, and a queueing
  // that came while the delete went on.
  for (const auto& [what, n] : outcomes) std::fprintf(stderr, "%5d rounds: %s\n", n, what.c_str());
  EXPECT_GT(outcomes["delete waited for a run"], 0);
  EXPECT_GT(outcomes["0 queued, app api is being deleted"], 0);
  // No run is left to splice the app back in later.
  apps->shutdown(std::chrono::seconds(30));
  apps.reset();
  EXPECT_FALSE(stack_services(qualified).contains("api"));
}

TEST_F(AppOps, Waits) {
  apps->create(org, spec());
  Deployment d;
  d.id = 7;
  d.app = "api";
  apps->save_dep(org, d);
  EXPECT_EQ(apps->wait(org, "api", 7, std::chrono::seconds(0)).status, Status::Queued);
  EXPECT_EQ(message_of([&] { apps->wait_converged(org, "api"); }), "stack shop-production not found");
  deploy("shop-production", {"api"});
  apps->inner()->converge_limit = std::chrono::milliseconds(50);
  auto [ok, why] = apps->wait_converged(org, "api");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(why.starts_with("not converged after") || why.starts_with("failing")) << why;
}

}  // namespace
}  // namespace kyv_apps::apps

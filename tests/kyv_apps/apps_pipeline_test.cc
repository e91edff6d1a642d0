// The deploy pipeline on the simulator with the real stack controller: an
// image app to done, the same settings again, failing and slow services,
// two apps of one environment at once, rollbacks and events.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "apps_fixture.h"
#include "kyv_core/org/names.h"
#include "kyv_core/stack/controller/instances.h"
#include "kyv_core/org/client.h"
#include "support/errors.h"
#include "support/poll.h"
#include "support/sim.h"

namespace kyv_apps::apps {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::store_app;

// The fixture adds an offline image probe and small helpers to SimApps. Apps are stored on disk
// first and then queued by name alone, so a test that skips store_app has nothing to deploy.
class Pipeline : public testing::SimApps {
 protected:
  void SetUp() override {
    SimApps::SetUp();
    // No outside registry is asked here; the image tests ask a real one.
    apps->inner()->probe = [](std::string_view, std::chrono::nanoseconds) {
      // Unchecked is not a failure: the run goes on by tag, the reason appears in brackets in its
      // log, and the record keeps no digest.
      return kyv_core::image_check::ImageProbe::unchecked("offline");
    };
  }
  json nginx(const std::string& name) {
    return {{"name", name}, {"project", "shop"}, {"source", {{"image", "docker:nginx"}}}};
  }
  // Queues a run and blocks until that id has finished, for up to 300 seconds. A failed run comes
  // back as a record like any other, so callers have to check the status. The last empty argument
  // means no rollback; an id there turns the run into a rollback to that deployment.
  Deployment deploy(const std::string& a) {
    auto d = apps->enqueue(org, a, Trigger::Manual, "ann", std::nullopt, std::nullopt);
    return apps->wait(org, a, d.id, 300s);
  }
  std::string log(const std::string& a, std::uint64_t id) { return apps->log_and_record(org, a, id, 0).text; }
  // Names are sorted so that two calls can be compared with ==, whatever order the listing has.
  // The stack name is fixed and fits only apps of the project "shop", which nginx() sets.
  std::vector<std::string> instances(const std::string& service) {
    auto oc = kyv_core::org::client(client, org);
    std::vector<std::string> out;
    for (const auto& i : kyv_core::stack::controller::instances::list_instances(oc, "shop-production", service)) {
      out.push_back(i.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Returns the first event with exactly this message, or null. The pointer leads into the
  // caller's vector, so the vector has to be a named variable that outlives it; a temporary would
  // leave it dangling.
  const kyv_core::stack::controller::Event* find_event(const std::vector<kyv_core::stack::controller::Event>& events,
                                                       const std::string& message) {
    for (const auto& e : events) {
      if (e.message == message) return &e;
    }
    return nullptr;
  }
};

TEST_F(Pipeline, AnImageAppDeploysAndTheSameSettingsReplaceTheInstances) {
  store_app(root, org, nginx("web"));
  auto first = deploy("web");
  ASSERT_EQ(first.status, Status::Done) << first.error.value_or("") << "\n" << log("web", first.id);
  EXPECT_EQ(first.image, "docker:nginx");
  EXPECT_FALSE(first.digest);
  EXPECT_TRUE(first.rendered);
  EXPECT_EQ(apps->get(org, "web").current, first.id);
  std::string text = log("web", first.id);
  // Each line is looked up by itself, so their order is not checked. The stack line stops after
  // "(rev " because the revision that follows is not known here.
  for (const std::string& line : std::vector<std::string>{"image docker:nginx\n",
                                 "could not check the image on Docker Hub (offline); deploying by tag\n",
                                 "stack shop-production: web create (rev ", "service web.shop-production converged\n",
                                 fmt::format("deployment {} done\n", first.id)}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_TRUE(text.ends_with(fmt::format("deployment {} done\n", first.id)));
  auto events = controller->events(0, 1000).second;
  const auto* done = find_event(events, fmt::format("app web: deployment {} done", first.id));
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->kind, "deploy.succeeded");
  EXPECT_EQ(done->level, "info");
  EXPECT_EQ(done->stack, "shop-production");
  EXPECT_EQ(done->service, "web");
  auto before = instances("web");
  // Exactly one name on both sides makes the last comparison mean "replaced". Without the size
  // checks an empty list would also count as different.
  ASSERT_EQ(before.size(), 1u);

  auto second = deploy("web");
  ASSERT_EQ(second.status, Status::Done) << second.error.value_or("") << "\n" << log("web", second.id);
  EXPECT_NE(log("web", second.id).find("settings unchanged: replacing the instances anyway\n"), std::string::npos);
  auto after = instances("web");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after, before);
}

// A daemon stopped while a deployment waited for its service: the next
// start waits for that service again when the controller holds the
// settings the record rendered (and then sets the app's current), and
// fails a record whose settings never reached the controller.
TEST_F(Pipeline, ADeployingRecordIsSettledByWhatTheControllerReached) {
  // A real run leaves the controller holding the settings that this record rendered. Both records
  // written below are copies of it.
  store_app(root, org, nginx("web"));
  auto first = deploy("web");
  ASSERT_EQ(first.status, Status::Done) << first.error.value_or("") << "\n" << log("web", first.id);
  // Apps is stopped before its records are rewritten, so no run of its own can write to them
  // meanwhile. The controller keeps running and keeps the stack's definition.
  apps->shutdown(30s);
  apps.reset();

  Deployment held = first;
  held.id = 2;
  held.status = Status::Deploying;
  // A deployment that is still in progress has no finish time; the copied one would contradict the
  // status.
  held.finished_at.reset();
  Deployment lost = held;
  lost.id = 3;
  // The controller holds web with docker:nginx, so this one difference is enough for record 3 to
  // count as never having arrived.
  lost.rendered->service.image = "docker:nginx:1.27";
  app::App rec = Apps::bare(root, client, *controller, secrets).get(org, "web");
  // With current cleared, the later check for 2 proves that settling set it. Moving the next
  // number to 4 keeps ids 2 and 3 from being handed out again.
  rec.current.reset();
  rec.next_deployment = 4;
  Apps::save(root, org, rec);
  {
    // Writes through a bare instance that is gone at the end of the block, before open reads the
    // same directory.
    Apps writer = Apps::bare(root, client, *controller, secrets);
    writer.save_dep(org, held);
    writer.save_dep(org, lost);
  }

  apps.emplace(Apps::open(root, client, *controller, secrets));
  apps->inner()->poll = 100ms;
  // Read without waiting: the lost record has to be failed by the time open returns. Record 2
  // still needs its service, hence the wait for it below.
  auto failed = apps->deployment(org, "web", 3);
  EXPECT_EQ(failed.status, Status::Failed);
  EXPECT_EQ(failed.error, std::string(kInterrupted));
  auto settled = apps->wait(org, "web", 2, 300s);
  ASSERT_EQ(settled.status, Status::Done) << settled.error.value_or("") << "\n" << log("web", 2);
  EXPECT_EQ(apps->get(org, "web").current, 2u);
  const std::string text = log("web", 2);
  EXPECT_NE(text.find("kyv serve restarted during this deployment: waiting for its service again\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("deployment 2 done\n")) << text;
}

TEST_F(Pipeline, FailingAndSlowServicesFailTheDeployment) {
  json sick = nginx("web");
  // The check can't pass, and with no start period and a single retry the first failure already
  // counts, so the run fails within a short time.
  sick["healthcheck"] = {{"test", json::array({"CMD-SHELL", "echo sick; exit 1"})},
                         {"interval", "300ms"},
                         {"start_period", "0s"},
                         {"retries", 1}};
  store_app(root, org, sick);
  auto failed = deploy("web");
  EXPECT_EQ(failed.status, Status::Failed);
  EXPECT_TRUE(failed.error.value_or("").starts_with("service web: failing: ")) << failed.error.value_or("");
  auto events = controller->events(0, 1000).second;
  const auto* e = find_event(events, fmt::format("app web: deployment {} failed: {}", failed.id, *failed.error));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, "deploy.failed");
  EXPECT_EQ(e->level, "error");

  store_app(root, org, nginx("slow"));
  // Lowered only after the first app has failed, so that failure came from the health check. This
  // app is healthy, but a guest can't come up within 1ms, which leaves the limit as the only
  // cause.
  apps->inner()->converge_limit = 1ms;
  auto slow = deploy("slow");
  EXPECT_EQ(slow.status, Status::Failed);
  EXPECT_EQ(slow.error, "service slow: not converged after 1ms");
}

// Both runs are queued before either is waited for, so they can overlap while changing the same
// stack. A run that wrote back a stale copy of the definition would drop the other app's service,
// which the count of two would show.
TEST_F(Pipeline, TwoAppsOfOneEnvironmentBothStayInTheStack) {
  store_app(root, org, nginx("web"));
  store_app(root, org, nginx("api"));
  auto w = apps->enqueue(org, "web", Trigger::Manual, "ann", std::nullopt, std::nullopt);
  auto a = apps->enqueue(org, "api", Trigger::Manual, "ann", std::nullopt, std::nullopt);
  EXPECT_EQ(apps->wait(org, "web", w.id, 300s).status, Status::Done);
  EXPECT_EQ(apps->wait(org, "api", a.id, 300s).status, Status::Done);
  auto def = controller->definition("shop-production");
  EXPECT_EQ(def.file.services.size(), 2u);
  EXPECT_TRUE(def.file.services.contains("web"));
  EXPECT_TRUE(def.file.services.contains("api"));
}

// Deletes raced against queueings with real guests, each order twice:
// no guest of the deleted app is left once its stack change is made and
// the app beside it keeps its guest.
TEST_F(Pipeline, ADeleteRacedAgainstQueueingsLeavesNoGuestBehind) {
  store_app(root, org, nginx("keep"));
  ASSERT_EQ(deploy("keep").status, Status::Done);
  // Compared again in each round: an equal name means the guest was neither removed nor replaced.
  const auto keep = instances("keep");
  for (int round = 0; round < 8; ++round) {
    store_app(root, org, nginx("api"));
    // Eight rounds over four orders run each order twice; round 5, for example, uses order 1
    // again.
    const auto order = static_cast<testing::RaceOrder>(round % 4);
    const auto race = testing::race_delete(*apps, root, org, "api", order, 1);
    EXPECT_EQ(race.delete_refused, "") << "round " << round;
    if (race.queued == 0) {
      // Refused while the delete runs, or after it, when the app is gone.
      EXPECT_TRUE(race.queue_refused == "app api is being deleted" ||
                  race.queue_refused == "app api in org default not found")
          << race.queue_refused << " round " << round;
    }
    // The definition has to be without the service as soon as the race returns, while the guest
    // may take longer to go, so only the guest is polled for.
    EXPECT_FALSE(controller->definition("shop-production").file.services.contains("api")) << "round " << round;
    EXPECT_TRUE(kyv_test::eventually([&] { return instances("api").empty(); }, 120s)) << "round " << round;
    EXPECT_EQ(instances("keep"), keep) << "round " << round;
    // Here the queueing comes first and is accepted, so the delete meets a queued run and has to
    // try again at least once.
    if (order == testing::RaceOrder::AfterQueueing) {
      EXPECT_EQ(race.queued, 1) << "round " << round;
      EXPECT_GT(race.retries, 0) << "round " << round;
    }
  }
  // What a run of api logged went with its app; none is left to come.
  EXPECT_FALSE(fs::exists(Apps::app_dir(root, org, "api")));
  // The map is shared with the threads that run deployments, so it is read under its mutex. Its
  // key is the org's text and the app's name.
  std::lock_guard lock(apps->inner()->queues_mu);
  EXPECT_FALSE(apps->inner()->queues.contains({org.str(), "api"}));
}

TEST_F(Pipeline, RollbacksRedeployEarlierSettings) {
  store_app(root, org, nginx("web"));
  auto one = deploy("web");
  ASSERT_EQ(one.status, Status::Done);
  // A later specification changes the environment; the rollback deploys
  // the first one's rendered settings again.
  json changed = nginx("web");
  // Only the environment changes and the image stays, so the revision is what tells the two
  // deployments apart.
  changed["env"] = "MODE=two\n";
  // The stored record is read back and only its specification replaced, which keeps the current
  // deployment and the id counter.
  app::App rec = apps->get(org, "web");
  rec.spec = app::AppSpec::from_value(changed);
  Apps::save(root, org, rec);
  auto two = deploy("web");
  ASSERT_EQ(two.status, Status::Done);
  EXPECT_NE(controller->definition("shop-production").revision("web"), "");
  auto rev_two = controller->definition("shop-production").revision("web");

  // Without a target the call chooses one itself: deployment two is current, so it takes one.
  auto back = apps->rollback(org, "web", std::nullopt, Trigger::Manual, "ann");
  EXPECT_EQ(back.rollback_of, one.id);
  auto done = apps->wait(org, "web", back.id, 300s);
  ASSERT_EQ(done.status, Status::Done) << done.error.value_or("");
  EXPECT_EQ(done.image, "docker:nginx");
  EXPECT_NE(controller->definition("shop-production").revision("web"), rev_two);
  EXPECT_NE(log("web", back.id).find(fmt::format("rolling back to deployment {} (docker:nginx)", one.id)),
            std::string::npos);

  // An earlier record without an image logs "?"; one without settings
  // fails the rollback's run.
  Deployment bare = apps->deployment(org, "web", one.id);
  // The image is used only for the log line. The run still succeeds because it deploys the
  // rendered settings, which are kept until further down.
  bare.image.reset();
  apps->save_dep(org, bare);
  auto q = apps->enqueue(org, "web", Trigger::Manual, "ann", std::nullopt, one.id);
  EXPECT_EQ(apps->wait(org, "web", q.id, 300s).status, Status::Done);
  EXPECT_NE(log("web", q.id).find(fmt::format("rolling back to deployment {} (?)", one.id)), std::string::npos);
  bare.rendered.reset();
  apps->save_dep(org, bare);
  // Queueing accepts the target; the missing settings show only in the finished record, which
  // still names the deployment it was to return to.
  auto none = apps->enqueue(org, "web", Trigger::Manual, "ann", std::nullopt, one.id);
  auto failed = apps->wait(org, "web", none.id, 300s);
  EXPECT_EQ(failed.status, Status::Failed);
  EXPECT_EQ(failed.error, fmt::format("deployment {} kept no settings", one.id));
  EXPECT_EQ(failed.rollback_of, one.id);
  EXPECT_FALSE(failed.image);

  // The automatic choice refuses when only the current one is done.
  EXPECT_EQ(kyv_test::message_of([&] { apps->rollback(org, "web", failed.id, Trigger::Manual, "ann"); }),
            fmt::format("deployment {} did not finish done; only those can be rolled back to", failed.id));
}

}  // namespace
}  // namespace kyv_apps::apps

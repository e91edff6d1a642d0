// A preview's whole course on the simulator: a pull request opened at the
// forge stand-in is fetched from the base repository's pull ref, built (the
// build seam records its request and answers an image the simulator runs),
// deployed as a stack of its own through the real controller, reported as
// "pending" then "success" at the stand-in's status API, rolled again at
// the same commit, and removed with its stack when the request closes.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "apps_fixture.h"
#include "preview_fixture.h"
#include "kyv_apps/app/preview.h"
#include "kyv_apps/build.h"
#include "kyv_core/clock.h"
#include "kyv_core/org/client.h"
#include "kyv_core/org/ensure.h"
#include "kyv_core/stack/controller/instances.h"
#include "kyv_core/stack/controller/workers_wait.h"
#include "kyv_core/stack/names.h"
#include "support/errors.h"
#include "support/poll.h"

namespace kyv_apps::apps::testing {
namespace {

using namespace std::chrono_literals;
using app::webhook::Provider;
using app::webhook::PullRequest;
using app::webhook::PullRequestAction;
using nlohmann::json;

class PreviewSim : public SimApps {
 protected:
  void SetUp() override {
    SimApps::SetUp();
    apps->inner()->registry = [] { return std::shared_ptr<kyv_core::registry::Registry>(); };
    apps->inner()->build = [this](const kyv_core::client::Client&, const build::BuildRequest& req, const LineFn&) {
      std::lock_guard lock(mu);
      requests.push_back(req);
      return build::BuiltImage{"docker:nginx", "sha256:" + std::string(64, 'e')};
    };
  }
  std::vector<std::string> instances(const std::string& stack) {
    auto oc = kyv_core::org::client(client, org);
    std::vector<std::string> out;
    for (const auto& i : kyv_core::stack::controller::instances::list_instances(oc, stack, std::nullopt)) {
      out.push_back(i.name);
    }
    return out;
  }
  void stored(std::uint64_t n) { store_preview(*apps, org, n); }
  static PullRequest pr(PullRequestAction action, std::string text, std::string sha) {
    return pull_request(4, action, std::move(text), std::move(sha));
  }

  std::mutex mu;
  std::vector<build::BuildRequest> requests;
};

TEST_F(PreviewSim, OpenedDeployedRolledAndClosed) {
  kyv_test::TempDir repos;
  kyv_test::make_bare_repo(repos.path(), "o/web", {{"README", "base\n"}});
  const std::string head = pull_head(repos.path(), "o/web", 4, "feature.txt", "new\n", "the feature");

  kyv_test::ForgeStandin forge(repos.path());
  forge.control({{"tokens", {{"github", "tok-1"}}}, {"status_repos", {"o/web"}}});
  app::forge::ForgeAccess access;
  access.allow_private = true;
  apps->set_forge_access(access);
  secrets->set(org.str(), "forge-token", "tok-1");
  const auto a = store_app(
      root, org,
      {{"name", "web"},
       {"project", "shop"},
       {"source", {{"git", {{"url", forge.http_base() + "/o/web.git"}, {"ref", "main"}}}}},
       {"build", {{"builder", {{"type", "railpack"}}}}},
       {"previews",
        {{"enabled", true},
         {"status", {{"token_secret", "forge-token"}, {"api_url", forge.http_base() + "/api/v3"}}}}}});

  // The app has no port, so its preview no domain: the run never waits
  // for a URL that cannot show.
  apps->inner()->url_limit = std::chrono::hours(1);
  auto [status, body] = apps->preview_webhook(org, a, Provider::GitHub, "webhook:github",
                                              pr(PullRequestAction::Opened, "opened", head));
  ASSERT_EQ(status, 202) << body.dump();
  auto first = apps->preview_wait(org, "web", 4, body["deployment"].get<std::uint64_t>(), 300s);
  const std::string log1 = std::get<0>(apps->preview_log(org, "web", 4, first.id, 0));
  ASSERT_EQ(first.status, Status::Done) << first.error.value_or("") << "\n" << log1;
  ASSERT_TRUE(first.commit);
  EXPECT_EQ(first.commit->sha, head);
  EXPECT_NE(log1.find("service shop-production-pr-4.web converged"), std::string::npos) << log1;

  // The build asked for the pull request's tag and the preview's own cache,
  // on the host (not a fork).
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].tag, app::preview::preview_tag(4, head));
    EXPECT_EQ(requests[0].cache_key, "web_preview");
    EXPECT_FALSE(requests[0].untrusted);
  }
  auto p = apps->preview_get(org, "web", 4);
  EXPECT_EQ(p.stack, "shop-production-pr-4");
  EXPECT_EQ(p.current, first.id);
  EXPECT_EQ(p.sha, head);
  EXPECT_EQ(p.image, "docker:nginx");
  EXPECT_EQ(instances("shop-production-pr-4").size(), 1u);

  // The success is posted after the record reads done (and the older
  // images are gone).
  EXPECT_TRUE(kyv_test::eventually([&] { return status_posts(forge).size() >= 2; }, 60s));
  EXPECT_EQ(status_posts(forge), (std::vector<std::string>{head + " pending building the preview",
                                             head + " success preview deployed (no URL)"}));

  // A synchronize at the same commit is nothing new; a reopening there
  // replaces the instances anyway.
  EXPECT_EQ(apps->preview_webhook(org, a, Provider::GitHub, "webhook:github",
                                  pr(PullRequestAction::Synchronized, "synchronize", head))
                .second,
            (json{{"ignored", "the preview of pull request 4 is at " + head + " already"}}));
  auto [status2, body2] = apps->preview_webhook(org, a, Provider::GitHub, "webhook:github",
                                                pr(PullRequestAction::Opened, "reopened", head));
  ASSERT_EQ(status2, 202) << body2.dump();
  auto second = apps->preview_wait(org, "web", 4, body2["deployment"].get<std::uint64_t>(), 300s);
  const std::string log2 = std::get<0>(apps->preview_log(org, "web", 4, second.id, 0));
  ASSERT_EQ(second.status, Status::Done) << second.error.value_or("") << "\n" << log2;
  EXPECT_NE(log2.find("settings unchanged: replacing the instances anyway"), std::string::npos) << log2;

  // Closing removes the stack, its replicas and the preview's files.
  auto [status3, body3] = apps->preview_webhook(org, a, Provider::GitHub, "webhook:github",
                                                pr(PullRequestAction::Closed, "closed", head));
  ASSERT_EQ(status3, 202) << body3.dump();
  bool gone = false;
  for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
    if (!fs::exists(apps->preview_dir(org, "web", 4)) && instances("shop-production-pr-4").empty()) {
      gone = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_THROW(controller->definition(kyv_core::stack::qualified(org, "shop-production-pr-4")),
               kyv_core::error::Error);
  EXPECT_FALSE(fs::exists(apps->preview_source_dir(org, "web", 4)));
}

// The removal takes the preview's service out of its stack: a stack shared
// with another app's preview is redeployed without it, a stack left with
// no service is removed.
TEST_F(PreviewSim, TeardownTakesOnlyItsOwnService) {
  auto preview_service = [](const std::string& app) {
    return json{{"image", "docker:nginx"}, {"labels", {{"kyv.preview", "4"}, {"kyv.app", app}}}};
  };
  auto install = [&](const std::string& stack, const json& services) {
    json def = {{"name", stack}, {"org", org.str()}, {"file", {{"services", services}}}, {"base_dir", "/srv"},
                {"deployed_at", 1}};
    controller->apply(
        std::make_shared<const kyv_core::stack::StackDef>(kyv_core::stack::StackDef::from_json_value(def)));
  };
  store_app(root, org,
            {{"name", "web"},
             {"project", "shop"},
             {"source", {{"git", {{"url", "https://forge.test/o/web.git"}, {"ref", "main"}}}}},
             {"build", {{"builder", {{"type", "railpack"}}}}},
             {"previews", {{"enabled", true}}}});
  install("shop-production-pr-4", {{"web", preview_service("web")}, {"api", preview_service("api")}});
  stored(4);
  apps->preview_remove(org, "web", 4, "closed", true);
  auto shared = controller->definition(kyv_core::stack::qualified(org, "shop-production-pr-4"));
  std::vector<std::string> left;
  for (const auto& [name, _] : shared.file.services) left.push_back(name);
  EXPECT_EQ(left, std::vector<std::string>{"api"});
  EXPECT_FALSE(fs::exists(apps->preview_dir(org, "web", 4)));

  install("shop-production-pr-5", {{"web", preview_service("web")}});
  stored(5);
  apps->preview_remove(org, "web", 5, "closed", true);
  EXPECT_THROW(controller->definition(kyv_core::stack::qualified(org, "shop-production-pr-5")), kyv_core::error::Error);
  EXPECT_TRUE(instances("shop-production-pr-5").empty());
  EXPECT_FALSE(fs::exists(apps->preview_dir(org, "web", 5)));
}


// A fork's pull request with forks on: built in a VM with a cache of its
// own, and its replica's environment holds the plain values and the
// secrets fork_secrets lists, never the app's secrets nor the others.
TEST_F(PreviewSim, AForkBuildsInAVmAndSeesOnlyTheSecretsListedForIt) {
  kyv_test::TempDir repos;
  kyv_test::make_bare_repo(repos.path(), "o/web", {{"README", "base\n"}});
  const std::string head = pull_head(repos.path(), "o/web", 3, "fork.txt", "from a fork\n", "a fork's change");
  kyv_test::ForgeStandin forge(repos.path());
  app::forge::ForgeAccess access;
  access.allow_private = true;
  apps->set_forge_access(access);
  for (const char* s : {"app-key", "shared-key", "hidden-key"}) secrets->set(org.str(), s, std::string(s) + "-value");
  const auto a = store_app(
      root, org,
      {{"name", "web"},
       {"project", "shop"},
       {"source", {{"git", {{"url", forge.http_base() + "/o/web.git"}, {"ref", "main"}}}}},
       {"build", {{"builder", {{"type", "railpack"}}}}},
       {"env", {{"PLAIN", "x"}, {"APP_SECRET", {{"secret", "app-key"}}}}},
       {"previews",
        {{"enabled", true},
         {"forks", true},
         {"inherit_env", true},
         {"env", {{"LISTED", {{"secret", "shared-key"}}}, {"HIDDEN", {{"secret", "hidden-key"}}}}},
         {"fork_secrets", {"shared-key"}}}}});
  PullRequest event = pr(PullRequestAction::Opened, "opened", head);
  event.number = 3;
  event.fork = true;
  auto [status, body] = apps->preview_webhook(org, a, Provider::GitHub, "webhook:github", event);
  ASSERT_EQ(status, 202) << body.dump();
  auto d = apps->preview_wait(org, "web", 3, body["deployment"].get<std::uint64_t>(), 300s);
  const std::string log = std::get<0>(apps->preview_log(org, "web", 3, d.id, 0));
  ASSERT_EQ(d.status, Status::Done) << d.error.value_or("") << "\n" << log;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].untrusted);
    EXPECT_EQ(requests[0].cache_key, "web_pr-3");
  }
  for (const std::string note :
       {"note: APP_SECRET: the app's secret app-key is withheld from a fork's pull request",
        "note: HIDDEN: secret hidden-key is not in fork_secrets; withheld from a fork's pull request",
        "a fork's pull request: building in a VM"}) {
    EXPECT_NE(log.find(note), std::string::npos) << note << "\n" << log;
  }
  auto names = instances("shop-production-pr-3");
  ASSERT_EQ(names.size(), 1u);
  json config = sim.get("/1.0/instances/" + names[0] + "?project=" + org.project())["config"];
  EXPECT_EQ(config.value("environment.PLAIN", ""), "x");
  EXPECT_EQ(config.value("environment.LISTED", ""), "shared-key-value");
  EXPECT_FALSE(config.contains("environment.APP_SECRET")) << config.dump();
  EXPECT_FALSE(config.contains("environment.HIDDEN")) << config.dump();
  // The checkout trusts the app's host keys, not its own.
  EXPECT_FALSE(fs::exists(apps->preview_source_dir(org, "web", 3) / "known_hosts"));
}


// A removal waits for its replicas to be gone without holding the lock
// every deploy shares: while the simulator holds the preview replica's
// deletion, an app of another org deploys to the end.
TEST_F(PreviewSim, ATeardownWaitingOnItsReplicasLetsOtherDeploysRun) {
  const OrgId acme = OrgId::parse("acme");
  kyv_core::org::ensure::ensure(client, acme, {}, [](const std::string&) {});
  store_app(root, org,
            {{"name", "web"},
             {"project", "shop"},
             {"source", {{"git", {{"url", "https://forge.test/o/web.git"}, {"ref", "main"}}}}},
             {"build", {{"builder", {{"type", "railpack"}}}}},
             {"previews", {{"enabled", true}}}});
  json def = {{"name", "shop-production-pr-6"},
              {"org", org.str()},
              {"file",
               {{"services",
                 {{"web", {{"image", "docker:nginx"}, {"labels", {{"kyv.preview", "6"}, {"kyv.app", "web"}}}}}}}}},
              {"base_dir", "/srv"},
              {"deployed_at", 1}};
  controller->apply(std::make_shared<const kyv_core::stack::StackDef>(kyv_core::stack::StackDef::from_json_value(def)));
  std::vector<std::string> names;
  for (auto end = std::chrono::steady_clock::now() + 120s; names.empty() && std::chrono::steady_clock::now() < end;) {
    names = instances("shop-production-pr-6");
    if (names.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(names.size(), 1u);
  sim.add_fault(
      json{{"kind", "op_hang"}, {"method", "DELETE"}, {"path", "/1.0/instances/" + names[0]}, {"times", 1}});
  stored(6);
  apps->preview_remove(org, "web", 6, "closed", false);
  // The teardown has taken the stack out and waits for its replica.
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    try {
      controller->definition(kyv_core::stack::qualified(org, "shop-production-pr-6"));
    } catch (const kyv_core::error::Error&) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // Its worker is held in the deletion: the wait for it runs out.
  const std::string qualified = kyv_core::stack::qualified(org, "shop-production-pr-6");
  EXPECT_FALSE(kyv_core::stack::controller::wait_workers_ended(*controller, qualified, 100ms));
  store_app(root, acme, {{"name", "api"}, {"project", "shop"}, {"source", {{"image", "docker:nginx"}}}});
  apps->inner()->probe = [](std::string_view, std::chrono::nanoseconds) {
    return kyv_core::image_check::ImageProbe::unchecked("offline");
  };
  auto queued = apps->enqueue(acme, "api", Trigger::Manual, "ann", std::nullopt, std::nullopt);
  auto done = apps->wait(acme, "api", queued.id, 300s);
  EXPECT_EQ(done.status, Status::Done) << done.error.value_or("");
  // The preview is still being removed: its replica's deletion is held.
  EXPECT_TRUE(fs::exists(apps->preview_dir(org, "web", 6)));
  // The held deletion fails; the replica's next deletion goes through.
  json running = sim.get("/1.0/operations?project=" + org.project()).value("running", json::array());
  ASSERT_FALSE(running.empty());
  for (const auto& op : running) {
    std::string id = op.is_string() ? op.get<std::string>() : op.value("id", "");
    id = id.substr(id.rfind('/') + 1);
    sim.finish_operation(id, 400, "held by the test");
  }
  // The worker ends with the failed deletion, which wakes its waiter.
  EXPECT_TRUE(kyv_core::stack::controller::wait_workers_ended(*controller, qualified, 120s));
  bool gone = false;
  for (auto end = std::chrono::steady_clock::now() + 120s; !gone && std::chrono::steady_clock::now() < end;) {
    gone = !fs::exists(apps->preview_dir(org, "web", 6));
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
}

// A volume something else still uses is retried every 2 s for 180 s (on a
// fake clock) and then fails the removal, which leaves the preview
// `removing`; once the volume is free, the next upkeep pass finishes it.
TEST_F(PreviewSim, AVolumeBusyPastItsBoundFailsTheRemovalAndTheUpkeepFinishesIt) {
  apps->inner()->preview_fetch = [](const app::git::GitSource&, const app::git::Credentials&, const fs::path& dir,
                                    const app::git::Progress&, const fs::path&, bool) {
    fs::create_directories(dir / "repo");
    return app::git::Fetched{std::string(40, 'a'), "subject", dir / "repo"};
  };
  store_app(root, org,
            {{"name", "web"},
             {"project", "shop"},
             {"source", {{"git", {{"url", "https://forge.test/o/web.git"}, {"ref", "main"}}}}},
             {"build", {{"builder", {{"type", "railpack"}}}}},
             {"volumes", json::array({"data:/data"})},
             {"previews", {{"enabled", true}}}});
  stored(8);
  auto queued = apps->preview_enqueue(org, "web", 8, Trigger::Api, "me", std::nullopt);
  auto d = apps->preview_wait(org, "web", 8, queued.id, 300s);
  ASSERT_EQ(d.status, Status::Done) << d.error.value_or("") << "\n"
                                    << std::get<0>(apps->preview_log(org, "web", 8, d.id, 0));
  // An instance outside the preview mounts the replica's volume.
  auto names = instances("shop-production-pr-8");
  ASSERT_EQ(names.size(), 1u);
  json disk;
  const json replica = sim.get("/1.0/instances/" + names[0] + "?project=" + org.project());
  for (const auto& [key, dev] : replica["devices"].items())
    if (dev.value("type", "") == "disk" && dev.value("path", "") == "/data") disk = dev;
  ASSERT_EQ(disk.value("source", ""), "shop-production-pr-8_web_data") << disk.dump();
  sim.add_image({"holder-base"});
  auto made = sim.request("POST", "/1.0/instances?project=" + org.project(),
                          json{{"name", "holder"},
                               {"source", {{"type", "image"}, {"alias", "holder-base"}}},
                               {"devices", {{"data", disk}}}}
                              .dump());
  ASSERT_LT(made.status, 400) << made.body;
  sim.wait(json::parse(made.body)["operation"].get<std::string>());

  kyv_core::clock::FakeClock clock;
  apps->inner()->clock = &clock;
  const std::string volume_path = "/1.0/storage-pools/" + disk.value("pool", "") + "/volumes/custom/" +
                                  disk.value("source", "");
  const auto looked = sim.requests("GET", volume_path).size();
  EXPECT_EQ(kyv_test::message_of([&] { apps->preview_remove(org, "web", 8, "closed", true); }),
            "volume shop-production-pr-8_web_data is in use by "
            "/1.0/instances/holder?project=" + org.project());
  // Tried at 0, 2, ..., 180 s: 91 times.
  EXPECT_EQ(sim.requests("GET", volume_path).size() - looked, 91u);
  EXPECT_TRUE(apps->preview_get(org, "web", 8).removing);
  EXPECT_TRUE(fs::exists(apps->preview_dir(org, "web", 8)));

  auto gone = sim.request("DELETE", "/1.0/instances/holder?project=" + org.project());
  ASSERT_LT(gone.status, 400) << gone.body;
  sim.wait(json::parse(gone.body)["operation"].get<std::string>());
  apps->previews_upkeep();
  bool removed = false;
  for (auto end = std::chrono::steady_clock::now() + 120s; !removed && std::chrono::steady_clock::now() < end;) {
    removed = !fs::exists(apps->preview_dir(org, "web", 8));
    if (!removed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(removed);
  EXPECT_EQ(sim.request("GET", volume_path + "?project=" + org.project()).status, 404);
}

}  // namespace
}  // namespace kyv_apps::apps::testing

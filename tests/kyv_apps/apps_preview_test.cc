// Previews in the apps service: the stored records and their listing, the
// answers a pull-request event gets, the queue of one preview, a run
// against the forge stand-in's repository and status API, the removal and
// the upkeep's expiry.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "apps_fixture.h"
#include "preview_fixture.h"
#include "kyv_apps/app/preview.h"
#include "kyv_apps/build.h"
#include "kyv_core/clock.h"
#include "kyv_core/record.h"
#include "kyv_core/stack/names.h"
#include "support/errors.h"

namespace kyv_apps::apps::testing {
namespace {

using app::webhook::Provider;
using app::webhook::PullRequest;
using app::webhook::PullRequestAction;
using kyv_test::message_of;
using nlohmann::json;

class Previews : public OfflineApps {
 protected:
  // The base sets up first because `apps` is used right after it. The registry seam answers a null
  // pointer, so runs here have no registry to talk to.
  void SetUp() override {
    OfflineApps::SetUp();
    apps->inner()->registry = [] { return std::shared_ptr<kyv_core::registry::Registry>(); };
  }
  app::App web(const json& previews, const std::string& url = "https://forge.test/o/web.git",
               bool build = true) {
    json spec = {{"name", "web"},
                 {"project", "shop"},
                 {"port", 8080},
                 {"source", {{"git", {{"url", url}, {"ref", "main"}}}}}};
    if (build) spec["build"] = {{"builder", {{"type", "railpack"}}}};
    if (!previews.is_null()) spec["previews"] = previews;
    return store_app(root, org, spec);
  }
  // The default head "aaaa" is also the commit gate_builds()'s fetch answers, so event and
  // checkout agree unless a test passes another sha. The action and its text are separate: a merge
  // is Merged with the text "closed".
  static PullRequest pr(std::uint64_t n, PullRequestAction action, std::string text,
                        std::optional<std::string> sha = std::string("aaaa"), bool fork = false,
                        std::string base = "main") {
    PullRequest p;
    p.number = n;
    p.action = action;
    p.action_text = std::move(text);
    p.head_ref = "feature";
    p.base_ref = std::move(base);
    p.title = "Add it";
    p.head_sha = std::move(sha);
    p.fork = fork;
    return p;
  }
  app::preview::Preview stored(std::uint64_t n, bool removing = false) {
    return store_preview(*apps, org, n, removing);
  }
  // A build that waits until released, counting the builds begun.
  void gate_builds() {
    // The request is recorded and counted before the wait, so wait_builds() sees a build that has
    // begun and is still held. The wait gives up gate_mu, which lets release() and the test in.
    // Every build that passes the gate throws, so its deployment ends Failed with "no builder
    // here".
    apps->inner()->build = [this](const kyv_core::client::Client&, const build::BuildRequest& req, const LineFn&) {
      std::unique_lock lock(gate_mu);
      requests.push_back(req);
      ++builds;
      gate_cv.notify_all();
      gate_cv.wait(lock, [&] { return open; });
      throw kyv_core::error::Error::invalid("no builder here");
      // Never reached, but it gives the lambda its return type: with only the throw that would be
      // void, and the lambda would not fit the build seam.
      return build::BuiltImage{};
    };
    // No git runs: the checkout is an empty directory and the commit is "aaaa" whatever head the
    // event named.
    apps->inner()->preview_fetch = [](const app::git::GitSource&, const app::git::Credentials&, const fs::path& dir,
                                      const app::git::Progress&, const fs::path&, bool) {
      fs::create_directories(dir / "repo");
      return app::git::Fetched{"aaaa", "subject", dir / "repo"};
    };
  }
  // Waits until the controller's log holds the message; false after a
  // minute without it.
  bool saw(const std::string& message) {
    // 12000 rounds of 5 ms make up the minute. The whole message has to match, not a part of it.
    for (int i = 0; i < 12000; ++i) {
      auto m = messages();
      if (std::find(m.begin(), m.end(), message) != m.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // The gate stays open from here on, so a test that calls this before queueing anything gets
  // builds that fail without waiting. It wakes all waiters because held builds and wait_builds()
  // share one condition variable.
  void release() {
    std::lock_guard lock(gate_mu);
    open = true;
    gate_cv.notify_all();
  }
  // Counts builds begun, not ended, and returns at once if n have begun already. It has no time
  // limit, so a build that never starts hangs the test.
  void wait_builds(int n) {
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return builds >= n; });
  }

  // Guards `open`, `builds` and `requests` while builds may run. The tests read the last two
  // without it only once preview_wait has seen the runs end.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  int builds = 0;
  std::vector<build::BuildRequest> requests;
};

TEST_F(Previews, StorageReadsAndLists) {
  web(json{{"enabled", true}});
  EXPECT_EQ(message_of([&] { apps->preview_get(org, "web", 5); }), "preview of pull request 5 of app web not found");
  stored(12);
  stored(3);
  // Not previews: a directory without a record, a signed name, a file.
  fs::create_directories(apps->previews_dir(org, "web") / "5");
  fs::create_directories(apps->previews_dir(org, "web") / "+7");
  write_file(apps->previews_dir(org, "web") / "notes", "x");
  std::vector<std::uint64_t> numbers;
  for (const auto& p : apps->preview_list(org, "web")) numbers.push_back(p.number);
  // Stored as 12, then 3, and listed by number. Sorted as directory names, "12" would come before
  // "3".
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{3, 12}));
  // This directory does have a record, but one without its number. The listing leaves it out and
  // says so in one line on stderr, so a single broken record does not hide the app's other
  // previews.
  write_file(apps->preview_dir(org, "web", 8) / "preview.json", R"({"app":"web"})");
  ::testing::internal::CaptureStderr();
  numbers.clear();
  for (const auto& p : apps->preview_list(org, "web")) numbers.push_back(p.number);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{3, 12}));
  EXPECT_TRUE(err.starts_with("kyv serve: app web: preview 8: missing field `number`")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  // Deployment records by number, newest first; other files are not.
  for (std::uint64_t id : {3, 12}) {
    Deployment d;
    d.id = id;
    d.app = "web";
    apps->pdep_save(org, 12, d);
  }
  write_file(apps->plog_path(org, "web", 12, 12), "log\n");
  write_file(apps->preview_dir(org, "web", 12) / "deployments" / "notes.txt", "x");
  std::vector<std::uint64_t> ids;
  for (const auto& d : apps->preview_deployments(org, "web", 12)) ids.push_back(d.id);
  // Ids are ordered as numbers here too: in a descending order of text, 3 would stand before 12.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{12, 3}));
}

TEST_F(Previews, StatusSteps) {
  web(json{{"enabled", true}});
  stored(4);
  Deployment d;
  d.id = 1;
  d.app = "web";
  apps->pdep_save(org, 4, d);
  // Queued may not jump to Done. The refusal comes before anything is saved, as the record read
  // back next is still Queued.
  EXPECT_EQ(message_of([&] { apps->pstatus(org, 4, d, Status::Done); }),
            "deployment 1: cannot go from Queued to Done");
  EXPECT_EQ(apps->preview_deployment(org, "web", 4, 1).status, Status::Queued);
  // advance() changes only this copy. It has to be saved before supersede() is called, which is
  // given numbers and not the deployment itself.
  d.advance(Status::Building);
  apps->pdep_save(org, 4, d);
  // A started deployment is never superseded.
  apps->supersede(org, "web", 4, 1, 2);
  EXPECT_EQ(apps->preview_deployment(org, "web", 4, 1).status, Status::Building);
  // Each step is stored as it is taken, so the record read back below is Done and carries its
  // finish time without another pdep_save.
  apps->pstatus(org, 4, d, Status::Deploying);
  apps->pstatus(org, 4, d, Status::Done);
  auto back = apps->preview_deployment(org, "web", 4, 1);
  EXPECT_EQ(back.status, Status::Done);
  EXPECT_TRUE(back.finished_at.has_value());
}

TEST_F(Previews, LogLinesAreEventsEvenUnwritten) {
  web(json{{"enabled", true}});
  auto p = stored(2);
  auto log = PreviewLog::open(*apps, org, p, 1);
  log->line("first");
  // The file is gone read-only under the log: the line still reports.
  ::chmod(apps->plog_path(org, "web", 2, 1).c_str(), 0400);
  auto other = PreviewLog::open(*apps, org, p, 2);
  fs::remove(apps->plog_path(org, "web", 2, 2));
  // With a directory at the log's path no log file can be opened there, whoever runs the test; a
  // file mode alone would not stop root. line() must still raise its event and must not throw.
  fs::create_directory(apps->plog_path(org, "web", 2, 2));
  other->line("second");
  auto m = messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "app web preview #2: #1: first"), m.end());
  EXPECT_NE(std::find(m.begin(), m.end(), "app web preview #2: #2: second"), m.end());
  // The file holds the bare line. The event carries the app, preview and deployment in front of
  // it, since the controller's log is shared.
  EXPECT_EQ(read_file(apps->plog_path(org, "web", 2, 1)), "first\n");
}

// Each case is one delivery against a fresh app: the answer is compared whole, then the work it
// started is followed to its end. One service and one log serve all cases, so a case must settle
// before the next one clears the files.
TEST_F(Previews, WebhookAnswers) {
  gate_builds();
  release();  // every build fails at once
  const json on = {{"enabled", true}, {"max", 2}};
  struct Case {
    std::string name;
    json previews;  // null: no settings
    std::vector<std::uint64_t> existing;  // previews stored first
    Provider provider;
    PullRequest event;
    int status;
    json body;  // compared whole, or only "ignored"
  };
  // The cases also pin the order of the checks. A close is handled before the settings are asked,
  // so a preview is still removed after previews were turned off. A Generic delivery is turned
  // away even when preview 4 exists, because a token in the URL is not a forge's signature.
  const std::vector<Case> cases = {
      {"generic closes nothing", on, {4}, Provider::Generic, pr(4, PullRequestAction::Closed, "closed"), 200,
       {{"ignored", "pull requests need a forge's signature, not ?token="}}},
      {"close without preview", on, {}, Provider::GitHub, pr(4, PullRequestAction::Closed, "closed"), 200,
       {{"ignored", "pull request 4 has no preview"}}},
      {"close with previews off", json{{"enabled", false}}, {4}, Provider::GitHub,
       pr(4, PullRequestAction::Merged, "closed"), 202, {{"preview", 4}, {"removing", true}}},
      {"previews off", nullptr, {}, Provider::GitHub, pr(4, PullRequestAction::Opened, "opened"), 200,
       {{"ignored", "previews are off for app web"}}},
      {"other action", on, {}, Provider::GitHub, pr(4, PullRequestAction::Other, "labeled"), 200,
       {{"ignored", "pull request 4: labeled"}}},
      {"base branch", on, {}, Provider::GitHub, pr(4, PullRequestAction::Opened, "opened", "aaaa", false, "dev"), 200,
       {{"ignored", "pull request 4 targets dev, not main"}}},
      {"two bases", json{{"enabled", true}, {"branches", {"main", "release"}}}, {}, Provider::GitHub,
       pr(4, PullRequestAction::Opened, "opened", "aaaa", false, "dev"), 200,
       {{"ignored", "pull request 4 targets dev, not main, release"}}},
      {"fork with forks off", on, {}, Provider::GitHub, pr(4, PullRequestAction::Opened, "opened", "aaaa", true), 200,
       {{"ignored", "pull request 4 is from a fork; previews for forks are off (previews.forks)"}}},
      {"full", on, {1, 2}, Provider::GitHub, pr(4, PullRequestAction::Opened, "opened"), 200,
       {{"ignored", "app web has its 2 previews already (previews.max)"}}},
      {"removing ones do not count", on, {1, 2}, Provider::GitHub, pr(4, PullRequestAction::Opened, "opened"), 202,
       {{"deployment", 1}, {"preview", 4}, {"status", "queued"}}},
      {"queued", on, {}, Provider::Gitea, pr(4, PullRequestAction::Opened, "opened"), 202,
       {{"deployment", 1}, {"preview", 4}, {"status", "queued"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wiping the apps' files also resets the numbering, which is why every queued case expects
    // deployment 1.
    fs::remove_all(root / "apps");
    auto a = web(c.previews);
    // With max 2, previews 1 and 2 fill the app and 4 is refused. In the "removing" case preview 2
    // is on its way out, so only one counts and 4 is let in.
    for (auto n : c.existing) stored(n, c.name == "removing ones do not count" && n == 2);
    auto [status, body] = apps->preview_webhook(org, a, c.provider, "webhook:github", c.event);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, c.body);
    // Let a started removal or run end before the next case clears files.
    for (int i = 0; i < 2000; ++i) {
      bool busy;
      {
        // The service's threads change the queues too, so they are looked at only under their
        // mutex.
        std::lock_guard lock(apps->inner()->queues_mu);
        busy = !apps->inner()->queues.empty();
      }
      // An empty queue alone does not show that a removal is over, so preview 4's record must be
      // gone as well. After a queued run the record stays, and the next line ends the wait for
      // that case. The loop gives up after 2000 rounds of 5 ms, about 10 s.
      if (!busy && !fs::exists(apps->preview_dir(org, "web", 4) / "preview.json")) break;
      if (!busy && status == 202 && c.body.contains("deployment")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (c.body.contains("removing")) {
      // The reason logged follows the action, Merged, and not the event's text, which is "closed".
      EXPECT_TRUE(saw("app web preview #4: removed (merged)"));
    }
    if (c.body.contains("deployment")) {
      auto d = apps->preview_wait(org, "web", 4, 1, std::chrono::seconds(60));
      EXPECT_EQ(d.status, Status::Failed);
      EXPECT_EQ(d.error, "no builder here");
      // Put together from the event: number, action text, head and title. The run's own result
      // does not enter into it.
      EXPECT_EQ(d.requested, "pull request #4 opened aaaa: Add it");
      EXPECT_EQ(d.trigger, Trigger::Webhook);
    }
  }
}

// Sends three events for pull request 6 at one head, of which only the first says it is a fork.
// The mark has to stick: if a later event could clear it, a fork's code would be built on the host
// with the app's preview cache.
TEST_F(Previews, AtHeadAndReopenAndForkStaysFork) {
  gate_builds();
  release();
  auto a = web(json{{"enabled", true}, {"forks", true}});
  auto first = apps->preview_webhook(org, a, Provider::GitHub, "webhook:github",
                                     pr(6, PullRequestAction::Opened, "opened", "cafe", true));
  ASSERT_EQ(first.first, 202);
  apps->preview_wait(org, "web", 6, 1, std::chrono::seconds(60));
  EXPECT_TRUE(apps->preview_get(org, "web", 6).fork);
  auto same = apps->preview_webhook(org, a, Provider::GitHub, "webhook:github",
                                    pr(6, PullRequestAction::Synchronized, "synchronize", "cafe", false));
  // The comparison is with the head the event named, "cafe", although the fetch answered "aaaa"
  // and the run failed. A failed run is therefore not repeated by a synchronize at the same head,
  // while a reopening does queue a new one.
  EXPECT_EQ(same.second, (json{{"ignored", "the preview of pull request 6 is at cafe already"}}));
  auto reopened = apps->preview_webhook(org, a, Provider::GitHub, "webhook:github",
                                        pr(6, PullRequestAction::Opened, "reopened", "cafe", false));
  EXPECT_EQ(reopened.first, 202);
  apps->preview_wait(org, "web", 6, 2, std::chrono::seconds(60));
  EXPECT_TRUE(apps->preview_get(org, "web", 6).fork);
  // A fork's build runs in a VM with a cache of its own.
  ASSERT_FALSE(requests.empty());
  // The last request belongs to the reopening, whose event said it was no fork.
  EXPECT_TRUE(requests.back().untrusted);
  EXPECT_EQ(requests.back().cache_key, "web_pr-6");
  // The tag is made from the fetched commit, "aaaa", not from the event's "cafe".
  EXPECT_EQ(requests.back().tag, "pr-6-aaaa");
}

TEST_F(Previews, NewerEventSupersedesTheWaitingOne) {
  gate_builds();
  web(json{{"enabled", true}});
  stored(12);
  auto d1 = apps->preview_enqueue(org, "web", 12, Trigger::Api, "me", std::nullopt);
  // Deployment 1 must be building before the next is queued. Still waiting, it would be superseded
  // itself and the test would count other builds.
  wait_builds(1);
  {
    std::lock_guard lock(apps->inner()->queues_mu);
    // A preview queues under the org and a key of its own, "web#pr-12", apart from the app's name
    // alone.
    EXPECT_TRUE(apps->inner()->queues.contains({"default", "web#pr-12"}));
  }
  auto d2 = apps->preview_enqueue(org, "web", 12, Trigger::Api, "me", std::nullopt);
  auto d3 = apps->preview_enqueue(org, "web", 12, Trigger::Api, "me", std::nullopt);
  // Read while the gate is still shut: number 2 was superseded when 3 was queued, not when the
  // queue got to it.
  auto two = apps->preview_deployment(org, "web", 12, d2.id);
  EXPECT_EQ(two.status, Status::Superseded);
  EXPECT_EQ(two.error, "superseded by deployment 3");
  release();
  EXPECT_EQ(apps->preview_wait(org, "web", 12, d3.id, std::chrono::seconds(60)).status, Status::Failed);
  EXPECT_EQ(apps->preview_wait(org, "web", 12, d1.id, std::chrono::seconds(60)).status, Status::Failed);
  EXPECT_EQ(builds, 2);  // 1 and 3; never 2
}

TEST_F(Previews, PruningKeepsTenAndCurrent) {
  web(json{{"enabled", true}});
  // Sets up ten ended deployments, 1 to 10, with 11 as the next number and the oldest as the
  // current one.
  auto p = stored(1);
  p.next_deployment = 11;
  p.current = 1;
  apps->preview_save(org, p);
  for (std::uint64_t id = 1; id <= 10; ++id) {
    Deployment d;
    d.id = id;
    d.app = "web";
    d.status = Status::Failed;
    apps->pdep_save(org, 1, d);
    write_file(apps->plog_path(org, "web", 1, id), "x\n");
  }
  // The run of each fails at once: the source is unreachable.
  apps->inner()->preview_fetch = [](const app::git::GitSource&, const app::git::Credentials&, const fs::path&,
                                    const app::git::Progress&, const fs::path&, bool) -> app::git::Fetched {
    throw kyv_core::error::Error::invalid("unreachable");
  };
  apps->preview_enqueue(org, "web", 1, Trigger::Api, "me", std::nullopt);
  // Old records are pruned while queueing, so the count holds without waiting for the run. The
  // newest ten are 2 to 11, and 1 stays as an eleventh because it is current.
  EXPECT_EQ(apps->preview_deployments(org, "web", 1).size(), 11u);  // 1 is current
  // Read afresh because queueing has changed the record. Saving the older copy would put
  // next_deployment back to 11 and give that number out twice.
  p = apps->preview_get(org, "web", 1);
  p.current = 5;
  apps->preview_save(org, p);
  apps->preview_wait(org, "web", 1, 11, std::chrono::seconds(60));
  apps->preview_enqueue(org, "web", 1, Trigger::Api, "me", std::nullopt);
  std::vector<std::uint64_t> ids;
  for (const auto& d : apps->preview_deployments(org, "web", 1)) ids.push_back(d.id);
  // Now 5 is current and already among the newest ten, 3 to 12, so it adds nothing. 1 and 2 are
  // dropped together with their logs.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3}));
  EXPECT_FALSE(fs::exists(apps->plog_path(org, "web", 1, 1)));
  EXPECT_FALSE(fs::exists(apps->plog_path(org, "web", 1, 2)));
  apps->preview_wait(org, "web", 1, 12, std::chrono::seconds(60));
}

// Removes a preview that has one deployment held in its build and another waiting behind it. The
// `false` passed to preview_remove makes it return while the teardown is still to be done, so the
// gate lets the test look at the state in between.
TEST_F(Previews, RemovingRefusesAndTearsDownOnce) {
  gate_builds();
  web(json{{"enabled", true}});
  stored(3);
  auto d1 = apps->preview_enqueue(org, "web", 3, Trigger::Api, "me", std::nullopt);
  wait_builds(1);
  auto d2 = apps->preview_enqueue(org, "web", 3, Trigger::Api, "me", std::nullopt);
  // While the run builds: the removal answers at once and waits for it.
  apps->preview_remove(org, "web", 3, "closed", false);
  auto two = apps->preview_deployment(org, "web", 3, d2.id);
  EXPECT_EQ(two.status, Status::Superseded);
  EXPECT_EQ(two.error, "the preview is being removed");
  // The mark is on the stored record by the time the call returns. It is what makes the enqueue
  // and the redeploy below refuse.
  EXPECT_TRUE(apps->preview_get(org, "web", 3).removing);
  EXPECT_EQ(message_of([&] { apps->preview_enqueue(org, "web", 3, Trigger::Api, "me", std::nullopt); }),
            "the preview of pull request 3 is being removed");
  // A refused request leaves no record behind: 1 and 2 are taken, so 3 would have been the next.
  EXPECT_FALSE(fs::exists(apps->pdep_path(org, "web", 3, 3)));
  EXPECT_EQ(message_of([&] { apps->preview_redeploy(org, "web", 3, Trigger::Api, "me"); }),
            "the preview of pull request 3 is being removed");
  // The files stay as long as the run is held at the gate, since the run still works in them.
  EXPECT_TRUE(fs::exists(apps->preview_dir(org, "web", 3)));
  release();
  // The removal deletes the run's record as soon as the run ends, so its end
  // is read from the log rather than by polling the record.
  ASSERT_TRUE(saw("app web preview #3: removed (closed)"));
  EXPECT_TRUE(saw("app web preview #3: deployment " + std::to_string(d1.id) + " failed: no builder here"));
  EXPECT_FALSE(fs::exists(apps->preview_dir(org, "web", 3)));
  // A second removal of a preview that is gone finds nothing to do.
  EXPECT_TRUE(message_of([&] { apps->preview_remove(org, "web", 3, "closed", true); }).ends_with("not found"));
  auto m = messages();
  // One removal, one pair of messages: neither the refused requests nor the second removal logged
  // another.
  EXPECT_EQ(std::count(m.begin(), m.end(), "app web preview #3: removed (closed)"), 1);
  EXPECT_EQ(std::count(m.begin(), m.end(), "app web preview #3: removing (closed)"), 1);
}

// A preview may outlive the setting that allowed it. A redeploy checks the setting before it
// writes anything, so no record of a deployment 1 appears.
TEST_F(Previews, RedeployNeedsPreviewsOn) {
  web(json{{"enabled", false}});
  stored(2);
  EXPECT_EQ(message_of([&] { apps->preview_redeploy(org, "web", 2, Trigger::Api, "me"); }),
            "previews are off for app web");
  EXPECT_FALSE(fs::exists(apps->pdep_path(org, "web", 2, 1)));
}

TEST_F(Previews, UpkeepExpiresByTtl) {
  // A fixed clock makes the ttl testable to the second; on the real clock the preview right at the
  // limit could expire during the test.
  kyv_core::clock::FakeClock clock(1'800'000'000);
  apps->inner()->clock = &clock;
  web(json{{"enabled", true}, {"ttl", "1h"}});
  auto old = stored(1);
  // The ttl of 1h is 3600 s. Preview 1 is 3601 s old and expires, while preview 2 is exactly 3600
  // s old and stays: the age has to exceed the ttl.
  old.updated_at = 1'800'000'000 - 3601;
  apps->preview_save(org, old);
  auto edge = stored(2);
  edge.updated_at = 1'800'000'000 - 3600;
  apps->preview_save(org, edge);
  // The pass may return before the removal it started has ended, so the log is awaited before the
  // files are checked.
  apps->previews_upkeep();
  ASSERT_TRUE(saw("app web preview #1: removed (expired: not updated within previews.ttl)"));
  EXPECT_FALSE(fs::exists(apps->preview_dir(org, "web", 1)));
  EXPECT_TRUE(fs::exists(apps->preview_dir(org, "web", 2) / "preview.json"));
  // Besides its files, preview 2 must not even be marked, or a later pass would take it away.
  EXPECT_FALSE(apps->preview_get(org, "web", 2).removing);
}

// Stops the upkeep right after its start, when it may not have made a pass yet. The bound of 10 s
// lies below the 30 s given to the shutdown, so a shutdown that used up its whole limit would fail
// here.
TEST_F(Previews, UpkeepStopsAtOnce) {
  apps->start_preview_upkeep();
  const auto start = std::chrono::steady_clock::now();
  apps->stop_preview_upkeep();
  EXPECT_TRUE(apps->shutdown(std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A compose stack of the org under the preview's stack name is never
// spliced into: the run fails naming its services, the stack stays as it
// was (and no removal would take it with the preview later).
TEST_F(Previews, RunRefusesAStackThatIsNotAPreviews) {
  // Called for its fetch only. The build it installs is replaced next by one that succeeds,
  // because the refusal comes at the deploy, which a failed build would never reach.
  gate_builds();
  apps->inner()->build = [](const kyv_core::client::Client&, const build::BuildRequest&, const LineFn&) {
    return build::BuiltImage{"registry:web:pr-5-aaaa@sha256:" + std::string(64, 'a'), "sha256:" + std::string(64, 'a')};
  };
  // Neither service carries the labels that mark a preview's service, which makes the stack a
  // foreign one.
  json svcs = {{"db", {{"image", "postgres"}}}, {"cache", {{"image", "redis"}}}};
  json def = {{"name", "shop-production-pr-5"}, {"org", org.str()}, {"file", {{"services", svcs}}},
              {"base_dir", "/srv"}, {"deployed_at", 1}};
  controller->apply(std::make_shared<const kyv_core::stack::StackDef>(kyv_core::stack::StackDef::from_json_value(def)));
  // Kept as text, so the comparison at the end catches a change anywhere in the definition and not
  // only in its services.
  const auto before = controller->definition(kyv_core::stack::qualified(org, "shop-production-pr-5")).to_json_pretty();
  web(json{{"enabled", true}});
  stored(5);
  auto queued = apps->preview_enqueue(org, "web", 5, Trigger::Api, "me", std::nullopt);
  auto d = apps->preview_wait(org, "web", 5, queued.id, std::chrono::seconds(60));
  EXPECT_EQ(d.status, Status::Failed);
  // The services are named in alphabetical order, cache before db, though they were written the
  // other way round.
  EXPECT_EQ(d.error,
            "stack shop-production-pr-5 holds services that are not previews (cache, db); a preview needs a stack of "
            "its own");
  EXPECT_EQ(controller->definition(kyv_core::stack::qualified(org, "shop-production-pr-5")).to_json_pretty(), before);
}

// What a status post that cannot be made leaves in the log: a note, and
// the run goes on; without status settings nothing at all.
TEST_F(Previews, StatusPostsThatCannotBeMadeAreNotes) {
  struct Case {
    std::string name;
    json previews;
    std::string provider;
    std::vector<std::string> lines;
  };
  // Names a secret that this test never stores and leaves out `kind`. Without a kind the forge is
  // taken from the preview's provider, which is why gitlab is refused before the token matters and
  // github gets as far as the missing secret.
  const json status = {{"token_secret", "forge-token"}, {"api_url", "https://forge.test/api/v3"}};
  const std::vector<Case> cases = {
      {"no status settings", json{{"enabled", true}}, "github", {}},
      {"gitlab without kind", json{{"enabled", true}, {"status", status}}, "gitlab",
       {"note: commit status not posted: commit statuses for gitlab are not supported; set previews.status.kind"}},
      {"token secret missing", json{{"enabled", true}, {"status", status}}, "github",
       {"note: commit status not posted: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = web(c.previews);
    app::preview::Preview p = stored(3);
    // Set on this copy alone and not saved: forge_status is handed the preview and takes the
    // provider from it.
    p.provider = c.provider;
    std::vector<std::string> lines;
    apps->forge_status(org, a, p, std::string(40, 'a'), "pending", "building the preview", std::nullopt,
                       [&](std::string_view l) { lines.emplace_back(l); });
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same count.
    // Only the start of each line is compared, as the note on the secret ends in an error text of
    // its own.
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << lines[i];
  }
}

// A full app's status post runs on a thread of its own: the delivery is
// answered at once while the status API takes 15 s, and the status
// arrives afterwards.
TEST_F(Previews, AFullAppAnswersBeforeItsSlowStatusPost) {
  kyv_test::TempDir repos;
  kyv_test::make_bare_repo(repos.path(), "o/web", {{"README", "base\n"}});
  kyv_test::ForgeStandin forge(repos.path());
  forge.control({{"tokens", {{"github", "tok-1"}}}, {"status_repos", {"o/web"}}, {"delay", 15}});
  app::forge::ForgeAccess access;
  access.allow_private = true;
  apps->set_forge_access(access);
  secrets->set("default", "forge-token", "tok-1");
  auto a = web(json{{"enabled", true},
                    {"max", 1},
                    {"status", {{"token_secret", "forge-token"}, {"api_url", forge.http_base() + "/api/v3"}}}},
               forge.http_base() + "/o/web.git");
  // With max 1 this one preview fills the app, so pull request 4 is refused and only a status is
  // left to send.
  stored(1);
  const std::string sha(40, 'd');
  const auto start = std::chrono::steady_clock::now();
  auto [status, body] = apps->preview_webhook(org, a, Provider::GitHub, "webhook:github",
                                              pr(4, PullRequestAction::Opened, "opened", sha));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, (json{{"ignored", "app web has its 1 previews already (previews.max)"}}));
  // The status thread is joined by the shutdown, so the post has been made
  // and answered once it returns.
  EXPECT_TRUE(apps->shutdown(std::chrono::seconds(60)));
  EXPECT_EQ(status_posts(forge), std::vector<std::string>{sha + " error no preview: the app has its 1 previews already"});
  // Shows that the delay was in force and that the shutdown waited it out. Otherwise the quick
  // answer above would prove nothing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// A run against the stand-in's repository and status API: the pull
// request's head is fetched from the base repository's pull ref, and an
// app without build settings fails with a "failure" status on the fetched
// commit after the "pending" one.
TEST_F(Previews, RunFetchesPullRefAndPostsStatuses) {
  kyv_test::TempDir repos;
  kyv_test::make_bare_repo(repos.path(), "o/web", {{"README", "base\n"}});
  // The pull request's head, published by the base repository.
  const std::string head = pull_head(repos.path(), "o/web", 4, "feature.txt", "new\n", "the feature");

  kyv_test::ForgeStandin forge(repos.path());
  forge.control({{"tokens", {{"github", "tok-1"}}}, {"status_repos", {"o/web"}}});
  app::forge::ForgeAccess access;
  access.allow_private = true;
  apps->set_forge_access(access);
  secrets->set("default", "forge-token", "tok-1");
  // The last argument leaves out the build settings, so the run fails after its fetch and before
  // any build.
  auto a = web(json{{"enabled", true},
                    {"status", {{"token_secret", "forge-token"}, {"api_url", forge.http_base() + "/api/v3"}}}},
               forge.http_base() + "/o/web.git", false);
  // The event names a commit that is not the head in the repository, as when the branch moved on
  // between the delivery and the fetch. The run goes by what it fetched and notes the difference
  // in its log.
  auto [status, body] = apps->preview_webhook(org, a, Provider::GitHub, "webhook:github",
                                              pr(4, PullRequestAction::Opened, "opened", "0123456789abcdef0123456789abcdef01234567"));
  ASSERT_EQ(status, 202) << body.dump();
  auto d = apps->preview_wait(org, "web", 4, 1, std::chrono::seconds(120));
  EXPECT_EQ(d.status, Status::Failed);
  EXPECT_EQ(d.error, "a git source needs build settings");
  ASSERT_TRUE(d.commit.has_value());
  EXPECT_EQ(d.commit->sha, head);
  std::string log = read_file(apps->plog_path(org, "web", 4, 1));
  EXPECT_NE(log.find("note: the pull request's head is " + head + " now, not 0123456789abcdef0123456789abcdef01234567 as the event said"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("commit status pending posted"), std::string::npos) << log;
  EXPECT_NE(log.find("commit status failure posted"), std::string::npos) << log;
  // The checkout trusts the app's host keys, not its own.
  EXPECT_FALSE(fs::exists(apps->preview_source_dir(org, "web", 4) / "known_hosts"));
  // The two statuses sit on different commits. "pending" goes out before the fetch, when only the
  // event's sha is known, and "failure" goes to the commit that was fetched.
  EXPECT_EQ(status_posts(forge),
            (std::vector<std::string>{"0123456789abcdef0123456789abcdef01234567 pending building the preview",
                                      head + " failure preview failed: a git source needs build settings"}));
}

}  // namespace
}  // namespace kyv_apps::apps::testing

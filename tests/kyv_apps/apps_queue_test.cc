// The per-app deploy queue: superseding, out-of-order arrivals, cancels
// raced against the worker, hooks that throw, ids after a crash and the
// service's shutdown. Git apps run here with a fake fetch and a build hook
// of the test, so a run ends in the hook.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "apps_fixture.h"
#include "kyv_apps/build.h"
#include "kyv_core/error.h"
#include "support/errors.h"
#include "support/paths.h"

namespace kyv_apps::apps {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::store_app;

// The url is never contacted, because fetch is replaced in the fixture. The build settings are
// needed for a run to reach the build hook; a later test erases them to show the error that
// follows.
const json kGitApp = {{"name", "web"},
                      {"project", "shop"},
                      {"source", {{"git", {{"url", "https://git.example/shop/web.git"}}}}},
                      {"build", {{"builder", {{"type", "dockerfile"}}}}}};

// A gate the build hook waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Counts arrivals and is not lowered again, so wait_for_one returns at once after a first build
  // has arrived, even one long finished.
  std::size_t waiting = 0;
  void pass() {
    std::unique_lock lock(mu);
    ++waiting;
    // The test and the held build wait on the same condition variable, hence the predicates. The
    // wait below gives up the mutex, which lets wait_for_one and release in.
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void wait_for_one() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting > 0; });
  }
  void release() {
    std::lock_guard lock(mu);
    // The gate is not closed again: builds that arrive afterwards pass straight through.
    open = true;
    cv.notify_all();
  }
};

class Queueing : public testing::OfflineApps {
 protected:
  // The base has to set up the service and its directories first. Fetch and build are then
  // replaced before a test can queue anything.
  void SetUp() override {
    OfflineApps::SetUp();
    store_app(root, org, kGitApp);
    tree = dir.path() / "tree";
    fs::create_directories(tree);
    apps->inner()->fetch = [this](const app::git::GitSource&, const app::git::Credentials&, const fs::path&,
                                  const app::git::Progress&) {
      return app::git::Fetched{std::string(40, 'a'), "subject", tree};
    };
    apps->inner()->build = [this](const kyv_core::client::Client&, const build::BuildRequest&,
                                  const LineFn&) -> build::BuiltImage {
      // Counted before the gate, so a held build is already in the number. The throw then ends the
      // run as Failed with this text.
      builds.fetch_add(1);
      if (hold) gate.pass();
      throw kyv_core::error::Error::invalid("the test builds nothing");
    };
  }
  Deployment queue() { return apps->enqueue(org, "web", Trigger::Api, "ann", std::nullopt, std::nullopt); }
  Status status(std::uint64_t id) { return apps->deployment(org, "web", id).status; }
  // Waits up to 60 seconds for a final status, unlike status(), which reads the record as it is
  // now.
  Deployment settled(std::uint64_t id) { return apps->wait(org, "web", id, 60s); }

  fs::path tree;
  std::atomic<int> builds{0};
  std::atomic<bool> hold{false};
  Gate gate;
};

TEST_F(Queueing, ANewerRequestReplacesTheWaitingOne) {
  // Deployments 1 to 3 have come and gone.
  app::App a = apps->get(org, "web");
  a.next_deployment = 4;
  Apps::save(root, org, a);
  hold = true;
  auto four = queue();
  EXPECT_EQ(four.id, 4u);
  // Deployment 4 must be in its build before more are queued; if it were still waiting, 5 would
  // supersede it.
  gate.wait_for_one();
  std::vector<Deployment> got;
  // One request waits at a time: 6 pushes out 5, and 7 pushes out 6. The entries in got keep what
  // enqueue answered, Queued for all three, while the records read below tell what happened later.
  // Two builds run in the end, 4 and 7.
  for (int i = 0; i < 3; ++i) got.push_back(queue());
  for (const auto& d : got) EXPECT_EQ(d.status, Status::Queued);
  EXPECT_EQ(got.back().id, 7u);
  for (std::uint64_t id : {5u, 6u}) {
    auto d = apps->deployment(org, "web", id);
    EXPECT_EQ(d.status, Status::Superseded);
    EXPECT_EQ(d.error, fmt::format("superseded by deployment {}", id + 1));
    EXPECT_TRUE(d.finished_at);
  }
  hold = false;
  gate.release();
  EXPECT_EQ(settled(4).status, Status::Failed);
  auto seven = settled(7);
  EXPECT_EQ(seven.status, Status::Failed);
  EXPECT_EQ(seven.error, "the test builds nothing");
  EXPECT_EQ(builds.load(), 2);
  // The record of a git app carries the commit fetched before the build.
  ASSERT_TRUE(seven.commit);
  EXPECT_EQ(seven.commit->sha, std::string(40, 'a'));
}

TEST_F(Queueing, AnOlderArrivalNeverReplacesANewerOne) {
  hold = true;
  queue();  // 1 runs and holds
  gate.wait_for_one();
  std::promise<void> six_done;
  std::promise<void> five_waits;
  // Stops request 2 after it has its id and before it takes its place in the queue, so that
  // request 3 can overtake it. The check on the id lets 3 through and keeps the promise from being
  // set twice, which would throw.
  apps->inner()->between_locks = [&](std::uint64_t id) {
    if (id == 2) {
      five_waits.set_value();
      six_done.get_future().wait();
    }
  };
  std::thread five([&] { queue(); });
  // Without this wait the main thread could take id 2 itself.
  five_waits.get_future().wait();
  EXPECT_EQ(queue().id, 3u);
  six_done.set_value();
  five.join();
  // The hook refers to locals of this test, so it is cleared once the thread that uses it has
  // ended.
  apps->inner()->between_locks = nullptr;
  // Request 2 finds 3 already waiting and gives way itself instead of replacing it.
  EXPECT_EQ(status(2), Status::Superseded);
  EXPECT_EQ(apps->deployment(org, "web", 2).error, "superseded by deployment 3");
  hold = false;
  gate.release();
  EXPECT_EQ(settled(3).status, Status::Failed);
  EXPECT_EQ(builds.load(), 2);
}

TEST_F(Queueing, ACancelRacedAgainstTheWorkerNeverRunsACancelledOne) {
  int cancelled = 0;
  for (int i = 0; i < 1000; ++i) {
    int before = builds.load();
    auto d = queue();
    // True means that the request left the queue before the worker took it, and then no build may
    // run. False means that the worker had it first, and then exactly one build runs. Which one
    // happens is a matter of timing, hence the many rounds.
    bool answer = apps->cancel_queued(org, "web", d.id, "not wanted");
    auto last = settled(d.id);
    // Nothing of this deployment runs once it reads final.
    if (answer) {
      EXPECT_EQ(last.status, Status::Cancelled) << d.id;
      EXPECT_EQ(last.error, "not wanted");
      EXPECT_TRUE(last.finished_at);
      ++cancelled;
    } else {
      EXPECT_EQ(last.status, Status::Failed) << d.id;
    }
    // Let the worker end, then count what ran.
    for (int spin = 0; spin < 2000; ++spin) {
      // A record can read final while the worker still has its entry in the map. The lock is taken
      // anew on each turn so that the worker can get in and remove it, and the limit on turns
      // keeps the test from hanging.
      std::lock_guard lock(apps->inner()->queues_mu);
      if (apps->inner()->queues.empty()) break;
    }
    EXPECT_EQ(builds.load() - before, answer ? 0 : 1) << d.id;
    EXPECT_FALSE(apps->cancel_queued(org, "web", d.id, "again"));
  }
  // Both outcomes happen.
  EXPECT_GT(cancelled, 0);
}

TEST_F(Queueing, CancelWhileWaitingBehindARunningOne) {
  hold = true;
  auto first = queue();
  gate.wait_for_one();
  auto second = queue();
  // A waiting request is cancelled at once, without the worker. The running one is refused and
  // stays Building.
  EXPECT_TRUE(apps->cancel_queued(org, "web", second.id, "changed my mind"));
  EXPECT_EQ(status(second.id), Status::Cancelled);
  EXPECT_FALSE(apps->cancel_queued(org, "web", first.id, "too late"));
  EXPECT_EQ(status(first.id), Status::Building);
  hold = false;
  gate.release();
  EXPECT_EQ(settled(first.id).status, Status::Failed);
  EXPECT_EQ(builds.load(), 1);
  auto m = messages();
  EXPECT_NE(std::find(m.begin(), m.end(), fmt::format("app web: deployment {} cancelled: changed my mind", second.id)),
            m.end());
}

TEST_F(Queueing, AHookThatThrowsFailsTheRecordAndTheNextOneRuns) {
  apps->inner()->build = [this](const kyv_core::client::Client&, const build::BuildRequest&,
                                const LineFn&) -> build::BuiltImage {
    // fetch_add returns the old value, so the first run throws a plain runtime_error and the next
    // an Error. Both must end as Failed with the exception's text, and the first must not stop the
    // queue.
    if (builds.fetch_add(1) == 0) throw std::runtime_error("the hook fell over");
    throw kyv_core::error::Error::invalid("second run");
  };
  auto first = settled(queue().id);
  EXPECT_EQ(first.status, Status::Failed);
  EXPECT_EQ(first.error, "the hook fell over");
  auto second = settled(queue().id);
  EXPECT_EQ(second.status, Status::Failed);
  EXPECT_EQ(second.error, "second run");
  auto m = messages();
  EXPECT_NE(std::find(m.begin(), m.end(), fmt::format("app web: deployment {} failed: the hook fell over", first.id)),
            m.end());
  auto log = apps->log_and_record(org, "web", first.id, 0).text;
  EXPECT_NE(log.find("building " + std::string(40, 'a') + " with Dockerfile"), std::string::npos) << log;
}

TEST_F(Queueing, IdsAreNeverReusedAndUnknownAppsWriteNothing) {
  // A record file beyond what the app record says (a crash between the
  // two writes) is not taken over.
  Deployment stray;
  stray.id = 9;
  stray.app = "web";
  stray.status = Status::Failed;
  // save_dep writes the deployment record and leaves the app's next_deployment behind. The next id
  // is then one above the highest record, 9 + 1 = 10, and the counter moves on to 11.
  apps->save_dep(org, stray);
  EXPECT_EQ(queue().id, 10u);
  EXPECT_EQ(apps->get(org, "web").next_deployment, 11u);
  EXPECT_EQ(kyv_test::message_of([&] { apps->enqueue(org, "nope", Trigger::Api, "ann", std::nullopt, std::nullopt); }),
            "app nope in org default not found");
  EXPECT_FALSE(fs::exists(apps->deployments_dir(org, "nope")));
  auto r = apps->enqueue(org, "web", Trigger::Manual, "ann", std::string("restore"), std::uint64_t{3});
  EXPECT_EQ(r.rollback_of, 3u);
  EXPECT_EQ(apps->deployment(org, "web", r.id).requested, "restore");
}

TEST_F(Queueing, ShutdownRefusesNewWorkAndEndsRunningBuilds) {
  hold = true;
  auto d = queue();
  gate.wait_for_one();
  // shutdown blocks until the held build ends, so it needs a thread of its own while the test
  // talks to the stopping service.
  std::thread stopper([&] { EXPECT_TRUE(apps->shutdown(30s)); });
  // The worker is joined only once its build ends.
  for (;;) {
    // Without this poll, queue() could run before the service is marked as stopping and be
    // accepted.
    if (apps->inner()->is_stopping()) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(kyv_test::message_of([&] { queue(); }), "kyv serve is stopping");
  gate.release();
  stopper.join();
  auto last = apps->deployment(org, "web", d.id);
  // The hook still throws its own error, but a run that ends during a shutdown is recorded with
  // kInterrupted instead.
  EXPECT_EQ(last.status, Status::Failed);
  EXPECT_EQ(last.error, std::string(kInterrupted));
}


// The fetch fake clones a local bare repository with git, as the real
// fetch leaves a checkout: the tree under "repo" and known_hosts beside it.
TEST_F(Queueing, GitAppsBuildTheTreeOfTheFetchedCommit) {
  fs::path bare = dir.path() / "origin.git";
  fs::path work = dir.path() / "work";
  auto sh = [](const std::string& cmd) {
    auto r = kyv_test::run_command(cmd + " 2>&1");
    EXPECT_EQ(r.status, 0) << cmd << ": " << r.out;
    return r.out;
  };
  sh("git init -q --bare " + bare.string());
  sh("git init -q -b main " + work.string());
  testing::write_file(work / "svc/Dockerfile", "FROM scratch\n");
  sh("cd " + work.string() + " && git add . && git -c user.name=t -c user.email=t@t commit -q -m 'first commit' && git push -q " +
     bare.string() + " main");
  std::string sha = sh("git -C " + work.string() + " rev-parse HEAD");
  sha.pop_back();
  apps->inner()->fetch = [&](const app::git::GitSource& src, const app::git::Credentials&, const fs::path& checkout,
                             const app::git::Progress& progress) {
    fs::create_directories(checkout);
    testing::write_file(checkout / "known_hosts", "host key\n");
    // git clone refuses a directory that is not empty, and the second deployment below fetches
    // into the same checkout.
    fs::remove_all(checkout / "repo");
    // The spec sets no ref, so src.ref has to come out as main, the one branch pushed to the bare
    // repository.
    sh("git clone -q -b " + src.ref + " " + bare.string() + " " + (checkout / "repo").string());
    progress("git: cloned");
    std::string head = sh("git -C " + (checkout / "repo").string() + " log -1 --format=%H%n%s");
    auto nl = head.find('\n');
    // The output is hash, newline, subject, newline. With nl at 40 and "first commit" the size is
    // 54, so the message takes 54 - 40 - 2 = 12 characters and loses the last newline.
    return app::git::Fetched{head.substr(0, nl), head.substr(nl + 1, head.size() - nl - 2), checkout / "repo"};
  };
  build::BuildRequest seen;
  bool tree_had_dockerfile = false;
  apps->inner()->build = [&](const kyv_core::client::Client&, const build::BuildRequest& req,
                             const LineFn& sink) -> build::BuiltImage {
    seen = req;
    tree_had_dockerfile = fs::exists(req.context / "svc/Dockerfile");
    sink("step 1/1");
    throw kyv_core::error::Error::invalid("no builder here");
  };
  json spec = kGitApp;
  spec["source"]["git"] = {{"url", "https://git.example/shop/web.git"}, {"subdir", "svc"}};
  spec["build"]["args"] = {{"B", "2"}, {"A", "1"}};
  app::App a = apps->get(org, "web");
  a.spec = app::AppSpec::from_value(spec);
  Apps::save(root, org, a);
  auto d = settled(queue().id);
  EXPECT_EQ(d.error, "no builder here");
  ASSERT_TRUE(d.commit);
  EXPECT_EQ(d.commit->sha, sha);
  EXPECT_EQ(d.commit->message, "first commit");
  EXPECT_EQ(seen.tag, sha);
  EXPECT_EQ(seen.app, "web");
  EXPECT_EQ(seen.subdir, "svc");
  EXPECT_EQ(seen.args, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "2"}}));
  EXPECT_TRUE(tree_had_dockerfile);
  // The context is the working tree: the checkout's known_hosts stays out.
  EXPECT_FALSE(fs::exists(seen.context / "known_hosts"));
  EXPECT_TRUE(fs::exists(seen.context.parent_path() / "known_hosts"));
  EXPECT_EQ(seen.context.parent_path(), apps->source_dir(org, "web"));
  std::string log = apps->log_and_record(org, "web", d.id, 0).text;
  EXPECT_NE(log.find("git: cloned\nbuilding " + sha + " with "), std::string::npos) << log;
  EXPECT_NE(log.find("step 1/1\n"), std::string::npos);

  // Without build settings the commit is still recorded.
  spec.erase("build");
  a = apps->get(org, "web");
  a.spec = app::AppSpec::from_value(spec);
  Apps::save(root, org, a);
  auto nobuild = settled(queue().id);
  // The error comes after the fetch, so the record has its commit although the run ends before the
  // build hook.
  EXPECT_EQ(nobuild.error, "a git source needs build settings");
  ASSERT_TRUE(nobuild.commit);
  EXPECT_EQ(nobuild.commit->sha, sha);
}

TEST_F(Queueing, GitCredentialsComeFromOrgSecrets) {
  using Auth = app::git::GitAuth;
  EXPECT_TRUE(std::holds_alternative<std::monostate>(apps->credentials(org, std::nullopt).value));
  // White space at the end of a token is cut, so "tok \n" gives "tok", and a user name is filled
  // in when none is given. The SSH key below keeps its final newline.
  secrets->set(org.str(), "forge-token", "tok \n");
  auto token = apps->credentials(org, Auth{Auth::Kind::Token, "forge-token", std::nullopt});
  ASSERT_TRUE(std::holds_alternative<app::git::Credentials::Token>(token.value));
  EXPECT_EQ(std::get<app::git::Credentials::Token>(token.value).token, "tok");
  EXPECT_EQ(std::get<app::git::Credentials::Token>(token.value).username, "x-access-token");
  auto named = apps->credentials(org, Auth{Auth::Kind::Token, "forge-token", "deploy"});
  EXPECT_EQ(std::get<app::git::Credentials::Token>(named.value).username, "deploy");
  // A single 0xff byte is not valid UTF-8, so the secret is refused as a token.
  secrets->set(org.str(), "bin-token", std::string("\xff", 1));
  EXPECT_EQ(kyv_test::message_of([&] { apps->credentials(org, Auth{Auth::Kind::Token, "bin-token", std::nullopt}); }),
            "the git token is not text");
  secrets->set(org.str(), "key", "-----KEY-----\n");
  auto key = apps->credentials(org, Auth{Auth::Kind::SshKey, "key", std::nullopt});
  EXPECT_EQ(std::get<app::git::Credentials::SshKey>(key.value).key, "-----KEY-----\n");
  EXPECT_TRUE(kyv_test::message_of([&] { apps->credentials(org, Auth{Auth::Kind::SshKey, "missing", std::nullopt}); })
                  .starts_with("git credential missing: "));
}

TEST_F(Queueing, TheStackCheckRefusesBeforeTheControllerDeploys) {
  store_app(root, org, {{"name", "site"}, {"project", "shop"}, {"source", {{"image", "docker:nginx"}}}});
  // The probe is replaced so that no registry is asked; an unchecked answer lets the deployment go
  // on to the stack check.
  apps->inner()->probe = [](std::string_view, std::chrono::nanoseconds) {
    return kyv_core::image_check::ImageProbe::unchecked("offline");
  };
  std::vector<std::string> services;
  // The check is handed the stack definition before the controller is. Its throw fails the
  // deployment, and the controller must know no shop-production afterwards. services is read once
  // wait has returned, when the worker has finished writing it.
  apps->set_stack_check([&](const kyv_core::stack::StackDef& def) {
    for (const auto& [name, svc] : def.file.services) services.push_back(name);
    throw kyv_core::error::Error::invalid("domain shop.example is served by stack other");
  });
  auto d = apps->enqueue(org, "site", Trigger::Api, "ann", std::nullopt, std::nullopt);
  auto last = apps->wait(org, "site", d.id, 60s);
  EXPECT_EQ(last.status, Status::Failed);
  EXPECT_EQ(last.error, "domain shop.example is served by stack other");
  EXPECT_EQ(services, std::vector<std::string>{"site"});
  EXPECT_THROW(controller->definition("shop-production"), kyv_core::error::Error);
}

TEST_F(Queueing, AChattyBuildKeepsEveryLineButFewEvents) {
  // Emitted before the build, so it is older than the build's events and must still be found after
  // 50000 lines of output.
  controller->emit_kind(std::nullopt, "info", "acme/other", "svc", std::nullopt, "another stack's news");
  constexpr int kLines = 50000;
  std::chrono::steady_clock::time_point began, ended;
  apps->inner()->build = [&](const kyv_core::client::Client&, const build::BuildRequest&,
                             const LineFn& sink) -> build::BuiltImage {
    began = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) sink(fmt::format("line {}", i));
    ended = std::chrono::steady_clock::now();
    throw kyv_core::error::Error::invalid("done talking");
  };
  auto d = settled(queue().id);
  EXPECT_EQ(d.error, "done talking");
  std::string text = testing::read_file(apps->log_path(org, "web", d.id));
  EXPECT_NE(text.find("line 0\n"), std::string::npos);
  EXPECT_NE(text.find(fmt::format("line {}\n", kLines - 1)), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kLines + 2);  // building, the lines, the end
  // Rounded up: a run of 2.3 seconds gives 3. The bound below adds one more, because a run can
  // start and end partway through a counted second, so 4 times kLogEventsPerSecond are allowed.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ended - began).count() + 1;
  std::size_t line_events = 0, summaries = 0;
  bool other = false;
  for (const auto& e : controller->events(0, 1000).second) {
    other = other || e.message == "another stack's news";
    if (e.level != "log") continue;
    // Summaries are log events too and are told apart first, so that they do not count towards the
    // limit on line events.
    if (e.message.ends_with("more lines in the deployment log")) ++summaries;
    else if (e.message.starts_with(fmt::format("app web: #{}: line ", d.id))) ++line_events;
  }
  EXPECT_TRUE(other);
  EXPECT_LE(line_events, static_cast<std::size_t>(kLogEventsPerSecond * (seconds + 1)));
  EXPECT_GE(summaries, 1u);
}

}  // namespace
}  // namespace kyv_apps::apps

// Forge deliveries through the apps service, signed in the test with
// openssl, and the deploy key of a git app checked with ssh-keygen.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <map>
#include <regex>

#include <fmt/format.h>

#include "apps_fixture.h"
#include "kyv_apps/apps.h"
#include "kyv_core/error.h"
#include "support/local_server.h"
#include "support/paths.h"

namespace kyv_apps::apps {
namespace {

using kyv_core::error::Error;
using nlohmann::json;
using testing::store_app;

std::string hmac(const std::string& key, const std::string& body, const fs::path& dir) {
  fs::path f = dir / "body";
  testing::write_file(f, body);
  auto r = kyv_test::run_command(fmt::format("openssl dgst -sha256 -hmac '{}' -r {}", key, f.string()));
  return r.out.substr(0, 64);
}

class Webhooks : public testing::OfflineApps {
 protected:
  void SetUp() override {
    OfflineApps::SetUp();
    // Deployments stay queued: the build never finishes in this test.
    apps->inner()->fetch = [](const app::git::GitSource&, const app::git::Credentials&, const fs::path&,
                              const app::git::Progress&) -> app::git::Fetched { throw Error::invalid("no fetch here"); };
    store_app(root, org,
              {{"name", "web"},
               {"project", "shop"},
               {"source", {{"git", {{"url", "https://git.example/shop/web.git"}}}}},
               {"build", {{"builder", {{"type", "dockerfile"}}}}}});
    store_app(root, org, {{"name", "img"}, {"project", "shop"}, {"source", {{"image", "docker:nginx"}}}});
    secrets->set(org.str(), "app.web.webhook", "abc\n");
    secrets->set(org.str(), "app.img.webhook", "abc");
  }
  using H = std::map<std::string, std::string>;
  std::pair<std::uint16_t, json> post(const std::string& app, H headers, const std::string& body,
                                      std::optional<std::string> token = std::nullopt) {
    return apps->webhook("default", app,
                         [headers](std::string_view n) -> std::optional<std::string> {
                           auto it = headers.find(std::string(n));
                           if (it == headers.end()) return std::nullopt;
                           return it->second;
                         },
                         token, body);
  }
  H github(const std::string& event, const std::string& body, const std::string& id, const std::string& key = "abc") {
    return {{"x-github-event", event}, {"x-github-delivery", id}, {"x-hub-signature-256", "sha256=" + hmac(key, body, dir.path())}};
  }
};

const std::string kPushMain =
    R"({"ref":"refs/heads/main","after":"1111111111111111111111111111111111111111","head_commit":{"message":"fix it\nmore"}})";
const std::string kPushDev = R"({"ref":"refs/heads/dev","after":"2222222222222222222222222222222222222222"})";
const std::string kPull =
    R"({"action":"opened","number":3,"pull_request":{"number":3,"title":"t","head":{"ref":"f","sha":"abc"},"base":{"ref":"main"}}})";
const std::string kDeleted = R"({"ref":"refs/heads/main","after":"0000000000000000000000000000000000000000","deleted":true})";

TEST_F(Webhooks, Deliveries) {
  const json bad = {{"error", "unauthorized"}, {"message", "invalid signature"}};
  struct Case {
    std::string what;
    std::string app;
    H headers;
    std::string body;
    std::optional<std::string> token;
    std::uint16_t status;
    json answer;  // null: only the status is checked
  };
  std::string upper = hmac("abc", kPushDev, dir.path());
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  std::vector<Case> cases{
      {"unknown app", "ghost", github("push", kPushMain, "a1"), kPushMain, std::nullopt, 401, bad},
      {"unsigned", "web", {{"x-github-event", "push"}}, kPushMain, std::nullopt, 401,
       {{"error", "unauthorized"},
        {"message", "sign the request (X-Hub-Signature-256, X-Gitea-Signature, X-Gitlab-Token) or pass ?token="}}},
      {"wrong token", "web", {}, kPushMain, "nope", 401, bad},
      {"sha256= alone", "web", {{"x-github-event", "push"}, {"x-hub-signature-256", "sha256="}}, kPushMain, std::nullopt, 401, bad},
      {"one byte changed", "web", github("push", kPushMain, "a2"), kPushMain + " ", std::nullopt, 401, bad},
      {"ping", "web", github("ping", "{}", "p1"), "{}", std::nullopt, 200, {{"ok", true}, {"ping", true}}},
      {"ref not followed (upper-case hex)", "web",
       {{"x-github-event", "push"}, {"x-github-delivery", "d1"}, {"x-hub-signature-256", "sha256=" + upper}}, kPushDev,
       std::nullopt, 200, {{"ignored", "refs/heads/dev is not main"}}},
      {"deleted branch", "web", github("push", kDeleted, "d2"), kDeleted, std::nullopt, 200,
       {{"ignored", "refs/heads/main was deleted"}}},
      {"forgejo", "web",
       {{"x-forgejo-event", "push"}, {"x-forgejo-delivery", "f1"}, {"x-gitea-signature", hmac("abc", kPushDev, dir.path())}},
       kPushDev, std::nullopt, 200, {{"ignored", "refs/heads/dev is not main"}}},
      {"gitlab wrong header beside right query token", "web",
       {{"x-gitlab-event", "Push Hook"}, {"x-gitlab-token", "wrong"}}, kPushDev, "abc", 401, bad},
      {"pull request without previews", "web", github("pull_request", kPull, "pr1"), kPull, std::nullopt, 200, {{"ignored", "previews are not set up"}}},
      {"image app pushes are not filtered", "img", github("push", kPushDev, "i1"), kPushDev, std::nullopt, 202, nullptr},
  };
  for (const auto& c : cases) {
    auto [status, answer] = post(c.app, c.headers, c.body, c.token);
    EXPECT_EQ(status, c.status) << c.what << ": " << answer.dump();
    if (!c.answer.is_null()) {
      EXPECT_EQ(answer, c.answer) << c.what;
    }
  }
}

// Debian's `webhook` server, one hook per forge with a signature or token
// rule, is the oracle: every fixture delivery it accepts the service
// accepts too, and the same body changed by one byte is refused by both.
TEST_F(Webhooks, TheWebhookServerAgreesOnEveryFixture) {
  if (kyv_test::run_command("command -v webhook >/dev/null").status != 0) {
    GTEST_SKIP() << "webhook (Debian package webhook) is not installed; run scripts/install-deps";
  }
  auto rule = [](const std::string& id, const json& match) {
    return json{{"id", id},
                {"execute-command", "/bin/true"},
                {"response-message", "accepted"},
                {"trigger-rule-mismatch-http-response-code", 401},
                {"trigger-rule", {{"match", match}}}};
  };
  auto hmac_rule = [&](const std::string& id, const std::string& header) {
    return rule(id, {{"type", "payload-hmac-sha256"}, {"secret", "abc"},
                     {"parameter", {{"source", "header"}, {"name", header}}}});
  };
  const json hooks = json::array({hmac_rule("github", "X-Hub-Signature-256"), hmac_rule("gitea", "X-Gitea-Signature"),
                                  hmac_rule("forgejo", "X-Forgejo-Signature"),
                                  rule("gitlab", {{"type", "value"}, {"value", "abc"},
                                                  {"parameter", {{"source", "header"}, {"name", "X-Gitlab-Token"}}}})});
  testing::write_file(dir.path() / "hooks.json", hooks.dump());
  const int port = kyv_test::free_port();
  const fs::path log = dir.path() / "webhook.log";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    const std::string hooks_path = (dir.path() / "hooks.json").string(), port_text = std::to_string(port);
    ::execlp("webhook", "webhook", "-hooks", hooks_path.c_str(), "-ip", "127.0.0.1", "-port", port_text.c_str(),
             "-verbose", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  // The server's status code for one delivery; 0 while it does not listen.
  int n = 0;
  auto oracle = [&](const std::string& id, const H& headers, const std::string& body) {
    fs::path f = dir.path() / fmt::format("delivery-{}", n++);
    testing::write_file(f, body);
    std::string cmd = "curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json'";
    for (const auto& [k, v] : headers) cmd += fmt::format(" -H '{}: {}'", k, v);
    cmd += fmt::format(" --data-binary @{} http://127.0.0.1:{}/hooks/{}", f.string(), port, id);
    auto r = kyv_test::run_command(cmd);
    return std::atoi(r.out.c_str());
  };
  bool ready = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < end;) {
    if (oracle("github", {}, "{}") != 0) {
      ready = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ready) << testing::read_file(log);

  const std::string gl_push =
      R"({"object_kind":"push","ref":"refs/heads/main","after":"1111111111111111111111111111111111111111","commits":[{"id":"1111111111111111111111111111111111111111","message":"fix it"}]})";
  const std::string gl_mr =
      R"({"object_kind":"merge_request","object_attributes":{"iid":3,"action":"open","title":"t","source_branch":"f","target_branch":"main","last_commit":{"id":"abc"}}})";
  auto gitea = [&](const std::string& event, const std::string& body, const std::string& id) {
    std::string sig = hmac("abc", body, dir.path());
    return H{{"x-gitea-event", event}, {"x-gitea-delivery", id}, {"x-gitea-signature", sig},
             {"x-github-event", event}, {"x-github-delivery", id}, {"x-hub-signature-256", "sha256=" + sig}};
  };
  auto forgejo = [&](const std::string& event, const std::string& body, const std::string& id) {
    return H{{"x-forgejo-event", event}, {"x-forgejo-delivery", id},
             {"x-forgejo-signature", hmac("abc", body, dir.path())}};
  };
  auto gitlab = [](const std::string& event, const std::string& id) {
    return H{{"x-gitlab-event", event}, {"x-gitlab-token", "abc"}, {"x-gitlab-event-uuid", id}};
  };
  struct Fixture {
    std::string hook;
    std::function<H(const std::string& body, const std::string& id)> headers;
    std::string body;
  };
  const std::vector<Fixture> fixtures = {
      {"github", [&](const std::string& b, const std::string& id) { return github("ping", b, id); }, "{}"},
      {"github", [&](const std::string& b, const std::string& id) { return github("push", b, id); }, kPushMain},
      {"github", [&](const std::string& b, const std::string& id) { return github("push", b, id); }, kPushDev},
      {"github", [&](const std::string& b, const std::string& id) { return github("pull_request", b, id); }, kPull},
      {"gitea", [&](const std::string& b, const std::string& id) { return gitea("push", b, id); }, kPushMain},
      {"gitea", [&](const std::string& b, const std::string& id) { return gitea("pull_request", b, id); }, kPull},
      {"forgejo", [&](const std::string& b, const std::string& id) { return forgejo("push", b, id); }, kDeleted},
      {"forgejo", [&](const std::string& b, const std::string& id) { return forgejo("ping", b, id); }, "{}"},
      {"gitlab", [&](const std::string&, const std::string& id) { return gitlab("Push Hook", id); }, gl_push},
      {"gitlab", [&](const std::string&, const std::string& id) { return gitlab("Merge Request Hook", id); }, gl_mr},
  };
  int i = 0;
  for (const auto& f : fixtures) {
    const std::string id = fmt::format("oracle-{}", i++);
    SCOPED_TRACE(f.hook + " " + f.body);
    H headers = f.headers(f.body, id);
    ASSERT_EQ(oracle(f.hook, headers, f.body), 200) << testing::read_file(log);
    auto [status, answer] = post("web", headers, f.body);
    EXPECT_NE(status, 401) << answer.dump();
    EXPECT_LT(status, 500) << answer.dump();
    // One byte more in the body, the proof unchanged: both refuse it (the
    // server answers a bad signature with 500). A token proves the sender,
    // not the body, so GitLab's stays accepted.
    if (f.hook == "gitlab") continue;
    const std::string changed = f.body + " ";
    EXPECT_NE(oracle(f.hook, headers, changed), 200);
    EXPECT_EQ(post("web", headers, changed).first, 401);
  }
}

TEST_F(Webhooks, APushQueuesOneDeploymentPerDelivery) {
  auto [status, answer] = post("web", github("push", kPushMain, "same"), kPushMain);
  ASSERT_EQ(status, 202) << answer.dump();
  const std::uint64_t first = answer["deployment"];
  auto d = apps->deployment(org, "web", first);
  EXPECT_EQ(d.by, "webhook:github");
  EXPECT_EQ(d.requested, "refs/heads/main 1111111111111111111111111111111111111111: fix it");
  EXPECT_EQ(post("web", github("push", kPushMain, "same"), kPushMain).second,
            json({{"ignored", "delivery already received"}}));
  // Remembered on disk: a service started again over the same root knows it.
  const fs::path seen = Apps::app_dir(root, org, "web") / "deliveries";
  EXPECT_EQ(testing::read_file(seen), "same\n");
  {
    Apps again = Apps::bare(root, {}, *controller, secrets);
    const H headers = github("push", kPushMain, "same");
    auto [again_status, again_answer] = again.webhook(
        "default", "web",
        [&headers](std::string_view n) -> std::optional<std::string> {
          auto it = headers.find(std::string(n));
          if (it == headers.end()) return std::nullopt;
          return it->second;
        },
        std::nullopt, kPushMain);
    EXPECT_EQ(again_status, 200);
    EXPECT_EQ(again_answer, json({{"ignored", "delivery already received"}}));
    again.shutdown(std::chrono::seconds(30));
  }
  // The same id for another app is its own delivery.
  EXPECT_EQ(post("img", github("push", kPushMain, "same"), kPushMain).first, 202);
  // A signed delivery carries its id: none, or one no forge sends, is
  // refused before anything is read of it.
  const json no_id = {{"error", "bad_request"},
                      {"message",
                       "a signed delivery carries its id (X-GitHub-Delivery, X-Gitea-Delivery, X-Forgejo-Delivery or "
                       "X-Gitlab-Event-UUID): this one has none"}};
  H unnamed = github("push", kPushDev, "x");
  unnamed.erase("x-github-delivery");
  EXPECT_EQ(post("img", unnamed, kPushDev), (std::pair<std::uint16_t, json>{400, no_id}));
  EXPECT_EQ(post("img", github("push", kPushDev, std::string(201, 'x')), kPushDev).first, 400);
  EXPECT_EQ(post("img", github("push", kPushDev, "two words"), kPushDev).first, 400);
  // The newest 1,000 of an app are kept: one more pushes the oldest out.
  std::string ids = "same\n";
  for (int i = 0; i < 999; ++i) ids += fmt::format("other-{}\n", i);
  testing::write_file(seen, ids);
  EXPECT_EQ(post("web", github("push", kPushMain, "same"), kPushMain).first, 200);
  EXPECT_EQ(post("web", github("push", kPushDev, "newest"), kPushDev).first, 200);
  auto lines = testing::read_file(seen);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1000);
  EXPECT_TRUE(lines.starts_with("other-0\n")) << lines.substr(0, 40);
  EXPECT_TRUE(lines.ends_with("other-998\nnewest\n"));
  // Forgotten, the same delivery is still no new push once its deployment
  // has ended: the ref was last seen at its commit.
  EXPECT_NE(apps->wait(org, "web", first, std::chrono::seconds(60)).status, Status::Queued);
  EXPECT_EQ(post("web", github("push", kPushMain, "same"), kPushMain),
            (std::pair<std::uint16_t, json>{
                200, {{"ignored", "stale push: the ref is at 1111111111111111111111111111111111111111"}}}));
}

// Each forge's push, sent once as the ref's first push and then again
// under the same delivery id or a new one: continuing from the commit the
// ref was last seen at, not continuing (an older push, or the first one
// sent again), or forced. Only GitHub sends `forced`; the others' force
// pushes name the ref's previous head as `before`, so they continue.
TEST_F(Webhooks, APushMustContinueFromTheLastCommitSeen) {
  const std::string z(40, '0'), a(40, 'a'), b(40, 'b'), old(40, 'c'), older(40, 'd');
  auto body = [](const std::string& before, const std::string& after, bool forced) {
    json j = {{"object_kind", "push"}, {"ref", "refs/heads/main"}, {"before", before}, {"after", after}};
    if (forced) j["forced"] = true;
    return j.dump();
  };
  struct Forge {
    const char* name;
    std::function<H(const std::string& body, const std::string& id)> headers;
  };
  const std::vector<Forge> forges = {
      {"github", [&](const std::string& bd, const std::string& id) { return github("push", bd, id); }},
      {"gitea",
       [&](const std::string& bd, const std::string& id) {
         return H{{"x-gitea-event", "push"}, {"x-gitea-delivery", id}, {"x-gitea-signature", hmac("abc", bd, dir.path())}};
       }},
      {"gitlab",
       [](const std::string&, const std::string& id) {
         return H{{"x-gitlab-event", "Push Hook"}, {"x-gitlab-token", "abc"}, {"x-gitlab-event-uuid", id}};
       }},
  };
  const json stale = {{"ignored", "stale push: the ref is at " + a}};
  const json received = {{"ignored", "delivery already received"}};
  struct Kind {
    const char* what;
    std::string body;
    std::uint16_t status;  // under a new id
    json answer;           // null: a deployment
  };
  const std::vector<Kind> kinds = {
      {"continuing", body(a, b, false), 202, nullptr},
      {"an older push", body(older, old, false), 200, stale},
      {"the first push again", body(z, a, false), 200, stale},
      {"forced", body(older, old, true), 202, nullptr},
  };
  int n = 0;
  for (const auto& forge : forges) {
    for (const auto& kind : kinds) {
      for (const bool same_id : {true, false}) {
        SCOPED_TRACE(fmt::format("{}, {}, {} id", forge.name, kind.what, same_id ? "same" : "new"));
        // A fresh app each time: its ref was never seen.
        const std::string app = fmt::format("w{}", n++);
        store_app(root, org,
                  {{"name", app},
                   {"project", "shop"},
                   {"source", {{"git", {{"url", "https://git.example/shop/web.git"}}}}},
                   {"build", {{"builder", {{"type", "dockerfile"}}}}}});
        secrets->set(org.str(), fmt::format("app.{}.webhook", app), "abc");
        const std::string first = body(z, a, false), first_id = app + "-1";
        auto [status, answer] = post(app, forge.headers(first, first_id), first);
        ASSERT_EQ(status, 202) << "a first push is taken: " << answer.dump();
        // Its deployment ends (failed: nothing is fetched here), so what
        // follows is no push of what waits to run.
        const auto made = answer["deployment"].get<std::uint64_t>();
        EXPECT_TRUE(is_final(apps->wait(org, app, made, std::chrono::seconds(60)).status));
        const auto deployments = apps->deployments(org, app).size();
        const std::string id = same_id ? first_id : app + "-2";
        auto [again, again_answer] = post(app, forge.headers(kind.body, id), kind.body);
        if (same_id) {
          EXPECT_EQ(again, 200);
          EXPECT_EQ(again_answer, received);
          EXPECT_EQ(apps->deployments(org, app).size(), deployments);
          continue;
        }
        EXPECT_EQ(again, kind.status) << again_answer.dump();
        if (kind.answer.is_null()) {
          EXPECT_TRUE(again_answer.contains("deployment")) << again_answer.dump();
          EXPECT_EQ(apps->deployments(org, app).size(), deployments + 1);
        } else {
          EXPECT_EQ(again_answer, kind.answer);
          EXPECT_EQ(apps->deployments(org, app).size(), deployments) << "a stale push starts nothing";
        }
      }
    }
  }

  // A deployment's fetch tells where the ref is now: a push missed while
  // the daemon was down does not make every later one stale.
  apps->ref_seen_at(org, "web", "main", b);
  const std::string missed = body(a, old, false), next = body(b, older, false);
  EXPECT_EQ(post("web", github("push", missed, "m1"), missed),
            (std::pair<std::uint16_t, json>{200, {{"ignored", "stale push: the ref is at " + b}}}));
  EXPECT_EQ(post("web", github("push", next, "m2"), next).first, 202);
}

// A push of the commit the app runs, or of one a deployment waits or runs
// for, starts nothing whatever delivery carries it: a captured body
// replayed under new ids cannot queue build after build.
TEST_F(Webhooks, APushOfWhatRunsOrWaitsStartsNothing) {
  const std::string sha(40, '1');
  Deployment done;
  done.id = 1;
  done.app = "web";
  done.trigger = Trigger::Webhook;
  done.by = "webhook:github";
  done.status = Status::Done;
  done.requested = "refs/heads/main " + sha + ": fix it";
  done.commit = Commit{sha, "fix it"};
  done.created_at = 1;
  Deployment waiting = done;
  waiting.id = 2;
  waiting.status = Status::Queued;
  waiting.requested = "refs/heads/main " + std::string(40, '3');
  waiting.commit.reset();
  apps->save_dep(org, done);
  apps->save_dep(org, waiting);
  app::App rec = apps->get(org, "web");
  rec.current = 1;
  rec.next_deployment = 3;
  Apps::save(root, org, rec);

  auto push_of = [](char digit) {
    return fmt::format(R"({{"ref":"refs/heads/main","after":"{}"}})", std::string(40, digit));
  };
  const std::string running = push_of('1');
  const std::string queued = push_of('3');
  EXPECT_EQ(post("web", github("push", running, "n1"), running),
            (std::pair<std::uint16_t, json>{200, {{"deployment", 1}, {"ignored", "already deployed"}}}));
  EXPECT_EQ(post("web", {}, running, "abc"),
            (std::pair<std::uint16_t, json>{200, {{"deployment", 1}, {"ignored", "already deployed"}}}));
  EXPECT_EQ(post("web", github("push", queued, "n2"), queued),
            (std::pair<std::uint16_t, json>{200, {{"deployment", 2}, {"ignored", "already queued"}}}));
  // The same commit on a ref the source does not follow is refused as
  // before; another commit is deployed.
  const std::string other = push_of('4');
  auto [status, answer] = post("web", github("push", other, "n3"), other);
  EXPECT_EQ(status, 202) << answer.dump();
  EXPECT_EQ(answer["deployment"], 3);
  EXPECT_EQ(apps->deployments(org, "web").size(), 3u);
}

TEST_F(Webhooks, AFailedQueueingIsNotRemembered) {
  {
    std::lock_guard lock(apps->inner()->queues_mu);
    apps->inner()->closing.insert({org.str(), "img"});
  }
  auto [status, answer] = post("img", github("push", kPushMain, "retry"), kPushMain);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(answer, json({{"error", "deploy"}, {"message", "app img is being deleted"}}));
  {
    std::lock_guard lock(apps->inner()->queues_mu);
    apps->inner()->closing.clear();
  }
  EXPECT_EQ(post("img", github("push", kPushMain, "retry"), kPushMain).first, 202);
}

// Any answer of 500 or more, a preview step's included, lets the forge
// redeliver; a 4xx or 2xx answer keeps the delivery remembered.
TEST_F(Webhooks, OnlyServerFailuresAreForgotten) {
  std::uint16_t status = 500;
  apps->set_preview_webhook([&](const OrgId&, const app::App&, app::webhook::Provider, const std::string&,
                                const app::webhook::PullRequest&) {
    return std::pair<std::uint16_t, json>{status, {{"error", "preview"}}};
  });
  EXPECT_EQ(post("web", github("pull_request", kPull, "pr-1"), kPull).first, 500);
  status = 503;
  EXPECT_EQ(post("web", github("pull_request", kPull, "pr-1"), kPull).first, 503);
  status = 422;
  EXPECT_EQ(post("web", github("pull_request", kPull, "pr-1"), kPull).first, 422);
  EXPECT_EQ(post("web", github("pull_request", kPull, "pr-1"), kPull),
            (std::pair<std::uint16_t, json>{200, {{"ignored", "delivery already received"}}}));
}

TEST_F(Webhooks, SecretRotation) {
  std::string first = apps->webhook_secret(org, "img", false);
  EXPECT_EQ(first, "abc");
  EXPECT_EQ(apps->webhook_secret(org, "img", false), "abc");
  std::string rotated = apps->webhook_secret(org, "img", true);
  EXPECT_TRUE(std::regex_match(rotated, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(post("img", github("push", kPushMain, "r1"), kPushMain).first, 401);
  EXPECT_EQ(post("img", github("push", kPushMain, "r2", rotated), kPushMain).first, 202);
}

TEST_F(Webhooks, DeployKeys) {
  try {
    apps->deploy_key(org, "web");
    ADD_FAILURE() << "an HTTPS source took a deploy key";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "a deploy key needs an SSH URL; https://git.example/shop/web.git is not one (git@host:owner/repo)");
  }
  EXPECT_FALSE(secrets->find(org.str(), "app.web.deploy-key"));

  // A record from before, whose SSH source still names a token.
  auto stored = apps->get(org, "web");
  auto& g = std::get<app::git::GitSource>(stored.spec.source.value);
  g.url = "git@git.example:shop/web.git";
  g.auth = app::git::GitAuth{app::git::GitAuth::Kind::Token, "tok", "bot"};
  Apps::save(root, org, stored);
  std::string pub = apps->deploy_key(org, "web");
  auto auth = apps->get(org, "web").spec.source.git()->auth;
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->kind, app::git::GitAuth::Kind::SshKey);
  EXPECT_EQ(auth->secret, "app.web.deploy-key");
  EXPECT_FALSE(auth->username);
  fs::path keyfile = dir.path() / "key";
  testing::write_file(keyfile, secrets->get(org.str(), "app.web.deploy-key").value);
  fs::permissions(keyfile, fs::perms::owner_read | fs::perms::owner_write);
  auto derived = kyv_test::run_command("ssh-keygen -y -f " + keyfile.string());
  ASSERT_EQ(derived.status, 0) << derived.out;
  EXPECT_TRUE(pub.starts_with(derived.out.substr(0, derived.out.find(' ', 12)))) << pub << " vs " << derived.out;
}

}  // namespace
}  // namespace kyv_apps::apps

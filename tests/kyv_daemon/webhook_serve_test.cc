// Forge webhooks through kyv serve on the simulator: the forge stand-in
// signs and posts deliveries to the daemon's loopback listener, the app's
// private HTTPS source is fetched with its org-secret token, repeated and
// forged deliveries are answered without deploying, and every delivery is
// audited. Without --allow-private-forges the same source is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/apps.h"
#include "kyv_core/json_parse.h"
#include "incusd_sim/exec_client.h"
#include "kyv_core/rpc.h"
#include "serve_support.h"
#include "support/forge_standin.h"
#include "support/poll.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Serve;
using nlohmann::json;

const std::string kSecret = "whsec-1";

class WebhookServe : public ::testing::Test {
 protected:
  void SetUp() override {
    sha_ = kyv_test::make_bare_repo(repos_.path(), "acme/web", {{"Dockerfile", "FROM base\n"}});
    forge_.emplace(repos_.path());
    forge_->control({{"private", {{"acme/web", {{"x-access-token", "tok-1"}}}}}});
    kyv_apps::app::App a;
    a.spec = kyv_apps::app::AppSpec::from_value(
        {{"name", "web"},
         {"project", "shop"},
         {"source",
          {{"git", {{"url", forge_->https_base() + "/acme/web.git"}, {"auth", {{"token_secret", "gh-token"}}}}}}},
         {"build", {{"builder", {{"type", "dockerfile"}}}}}});
    a.created_at = 1;
    a.updated_at = 1;
    kyv_apps::apps::Apps::save(serve_.state(), org(), a);
  }
  static kyv_core::org::OrgId org() { return kyv_core::org::OrgId::default_org(); }
  void start(bool allow) {
    std::vector<std::string> args = {"--forge-ca", forge_->ca_file().string()};
    if (allow) args.push_back("--allow-private-forges");
    ASSERT_TRUE(serve_.start(args)) << serve_.err();
    secret("app.web.webhook", kSecret);
    secret("gh-token", "tok-1");
  }
  void secret(const std::string& name, const std::string& value) {
    auto r = serve_.curl_unix("POST", "/api/v1/tools/secret_set",
                              json{{"name", name}, {"value", kyv_core::rpc::b64_encode(value)}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(serve_.port()) + "/api/v1/webhooks/default/web"; }
  json push(const std::string& branch) const {
    return {{"ref", "refs/heads/" + branch},
            {"before", std::string(40, '0')},
            {"after", sha_},
            {"head_commit", {{"id", sha_}, {"message", "first"}}},
            {"repository", {{"full_name", "acme/web"}}}};
  }
  // A new commit on the forge's main, which pushes then name: a push of a
  // commit its ref was already seen at starts nothing.
  void commit(const std::string& message) {
    const fs::path work = repos_.path() / ".work" / "acme/web";
    std::ofstream(work / "Dockerfile", std::ios::app) << "RUN true # " << message << "\n";
    kyv_test::run_git(work, {"commit", "-q", "-am", message});
    kyv_test::run_git(work, {"push", "-q", (repos_.path() / "acme/web.git").string(), "HEAD:main"});
    sha_ = kyv_test::run_git(work, {"rev-parse", "HEAD"});
    while (!sha_.empty() && (sha_.back() == '\n' || sha_.back() == ' ')) sha_.pop_back();
  }
  json send(const std::string& delivery, const json& payload, const std::string& secret = kSecret) {
    return forge_->send({{"url", url()}, {"provider", "github"}, {"event", "push"}, {"payload", payload.dump()},
                         {"secret", secret}, {"delivery", delivery}});
  }
  fs::path deployments() const {
    return kyv_apps::apps::Apps::app_dir(serve_.state(), org(), "web") / "deployments";
  }
  json record(std::uint64_t id) const {
    std::ifstream in(deployments() / (std::to_string(id) + ".json"));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return kyv_core::json_parse::parse_or_discarded(text);
  }
  // Waits until deployment `id` has ended.
  json ended(std::uint64_t id) const {
    json r;
    EXPECT_TRUE(kyv_test::eventually(
        [&] {
          r = record(id);
          if (!r.is_object()) return false;
          const std::string s = r.value("status", "");
          return s == "failed" || s == "done" || s == "cancelled" || s == "superseded";
        },
        std::chrono::seconds(120)))
        << r.dump();
    return r;
  }
  std::string log(std::uint64_t id) const {
    std::ifstream in(deployments() / (std::to_string(id) + ".log"));
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  kyv_test::TempDir repos_;
  std::optional<kyv_test::ForgeStandin> forge_;
  kyv_test::Sim sim_;
  Serve serve_{sim_};
  std::string sha_;
};

TEST_F(WebhookServe, SignedPushesDeployOnceAndEveryDeliveryIsAudited) {
  start(true);
  int deliveries = 0;
  auto r = send("d-1", push("main"));
  ++deliveries;
  ASSERT_EQ(r["status"], 202) << r.dump();
  const json answer = kyv_core::json_parse::parse(r["body"].get<std::string>());
  const std::uint64_t first = answer["deployment"];
  json rec = ended(first);
  ASSERT_TRUE(rec.contains("commit")) << rec.dump() << "\n" << log(first);
  EXPECT_EQ(rec["commit"]["sha"], sha_);
  EXPECT_EQ(rec["trigger"], "webhook");

  r = send("d-1", push("main"));
  ++deliveries;
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(kyv_core::json_parse::parse(r["body"].get<std::string>()), json({{"ignored", "delivery already received"}}));
  r = send("d-2", push("dev"));
  ++deliveries;
  EXPECT_EQ(kyv_core::json_parse::parse(r["body"].get<std::string>()),
            json({{"ignored", "refs/heads/dev is not main"}}));

  // A queueing that fails answers 500; the forge's redelivery is processed.
  commit("second");
  fs::rename(deployments(), deployments().string() + ".away");
  std::ofstream(deployments()) << "in the way";
  r = send("d-3", push("main"));
  ++deliveries;
  EXPECT_EQ(r["status"], 500) << r.dump();
  fs::remove(deployments());
  fs::rename(deployments().string() + ".away", deployments());
  r = send("d-3", push("main"));
  ++deliveries;
  ASSERT_EQ(r["status"], 202) << r.dump();
  // Ended (this host has no registry to build into); a push of that same
  // commit again is stale.
  EXPECT_EQ(ended(kyv_core::json_parse::parse(r["body"].get<std::string>())["deployment"])["status"], "failed");

  EXPECT_THAT(send("d-3b", push("main"))["body"].get<std::string>(), testing::HasSubstr("stale push"));
  ++deliveries;

  // Fifty posts of one delivery at once: one is deployed.
  commit("third");
  std::atomic<int> queued{0}, ignored{0};
  std::vector<std::thread> posts;
  for (int i = 0; i < 50; ++i) {
    posts.emplace_back([&] {
      auto got = send("d-4", push("main"));
      if (got["status"] == 202) ++queued;
      if (got["status"] == 200) ++ignored;
    });
  }
  for (auto& t : posts) t.join();
  deliveries += 50;
  EXPECT_EQ(queued.load(), 1);
  EXPECT_EQ(ignored.load(), 49);

  // A forged signature is refused and logged.
  r = send("d-5", push("main"), "not-the-secret");
  ++deliveries;
  EXPECT_EQ(r["status"], 401);
  EXPECT_TRUE(kyv_test::eventually([&] {
    return serve_.err().find("kyv serve: webhook default/web: refused a request from Tcp(127.0.0.1:") !=
           std::string::npos;
  })) << serve_.err();

  // The unix socket takes no webhooks.
  EXPECT_EQ(serve_.curl_unix("POST", "/api/v1/webhooks/default/web?token=" + kSecret, "{}").status, 404);

  EXPECT_EQ(serve_.sql("SELECT count(*) FROM audit WHERE action = 'webhook.deploy';"),
            std::to_string(deliveries) + "\n");
  EXPECT_EQ(serve_.sql("SELECT outcome, count(*) FROM audit WHERE action = 'webhook.deploy' GROUP BY outcome "
                       "ORDER BY outcome;"),
            "error|1\nignored|52\nok|3\nunauthorized|1\n");
}

// A signed pull request through the daemon's route reaches the previews:
// queued at once, its head fetched from the pull ref, and the commit
// statuses posted at the stand-in ("failure" in the end: this host has no
// local registry to build into).
TEST_F(WebhookServe, APullRequestDeliveryRunsAPreviewAndPostsItsStatuses) {
  kyv_apps::app::App a;
  a.spec = kyv_apps::app::AppSpec::from_value(
      {{"name", "web"},
       {"project", "shop"},
       {"source",
        {{"git", {{"url", forge_->https_base() + "/acme/web.git"}, {"auth", {{"token_secret", "gh-token"}}}}}}},
       {"build", {{"builder", {{"type", "dockerfile"}}}}},
       {"previews",
        {{"enabled", true},
         {"status", {{"token_secret", "gh-token"}, {"api_url", forge_->https_base() + "/api/v3"}}}}}});
  a.created_at = 1;
  a.updated_at = 1;
  kyv_apps::apps::Apps::save(serve_.state(), org(), a);
  forge_->control({{"tokens", {{"github", "tok-1"}}}, {"status_repos", {"acme/web"}}});
  kyv_test::run_git(repos_.path() / ".work" / "acme/web",
                    {"push", "-q", (repos_.path() / "acme/web.git").string(), "HEAD:refs/pull/7/head"});
  start(true);
  const json payload = {{"action", "opened"},
                        {"number", 7},
                        {"pull_request",
                         {{"number", 7},
                          {"title", "Add it"},
                          {"head", {{"ref", "feature"}, {"sha", sha_}, {"repo", {{"full_name", "acme/web"}}}}},
                          {"base", {{"ref", "main"}, {"repo", {{"full_name", "acme/web"}}}}}}},
                        {"repository", {{"full_name", "acme/web"}}}};
  auto r = forge_->send({{"url", url()}, {"provider", "github"}, {"event", "pull_request"},
                         {"payload", payload.dump()}, {"secret", kSecret}, {"delivery", "pr-1"}});
  ASSERT_EQ(r["status"], 202) << r.dump();
  EXPECT_EQ(kyv_core::json_parse::parse(r["body"].get<std::string>()),
            json({{"deployment", 1}, {"preview", 7}, {"status", "queued"}}));
  std::vector<std::string> states;
  EXPECT_TRUE(kyv_test::eventually(
      [&] {
        states.clear();
        for (const auto& q : forge_->requests()) {
          const std::string path = q["path"];
          if (path != "/api/v3/repos/acme/web/statuses/" + sha_) continue;
          states.push_back(kyv_core::json_parse::parse(q["body"].get<std::string>())["state"]);
        }
        return states.size() == 2;
      },
      std::chrono::seconds(120)))
      << serve_.err();
  EXPECT_EQ(states, (std::vector<std::string>{"pending", "failure"}));
  const fs::path dep = kyv_apps::apps::Apps::app_dir(serve_.state(), org(), "web") / "previews/7/deployments/1.json";
  // The record is saved final after the last status is posted.
  json rec;
  EXPECT_TRUE(kyv_test::eventually(
      [&] {
        std::ifstream in(dep);
        rec = kyv_core::json_parse::parse_or_discarded(std::string((std::istreambuf_iterator<char>(in)), {}));
        return rec.is_object() && rec.value("status", "") == "failed";
      },
      std::chrono::seconds(60)))
      << rec.dump();
  ASSERT_TRUE(rec.contains("commit")) << rec.dump();
  EXPECT_EQ(rec["commit"]["sha"], sha_);
  EXPECT_TRUE(rec.value("error", "").starts_with("no local registry on this host")) << rec.dump();
  EXPECT_EQ(serve_.sql("SELECT count(*) FROM audit WHERE action = 'webhook.deploy';"), "1\n");
}

// A signed push replayed, {the same id, a new id, no id} x {each forge}:
// the same id is answered from the app's remembered deliveries (after a
// restart too), a new id from what the app runs or waits to run, and no id
// is refused from every forge that sends one; only each forge's first
// delivery starts a deployment. The app's service waits for a file before
// it is healthy, so its deployment is seen waiting, then done.
TEST_F(WebhookServe, ReplayedPushesStartNothing) {
  sim_.add_image({"base"});
  kyv_apps::app::App a;
  a.spec = kyv_apps::app::AppSpec::from_value(
      {{"name", "img"},
       {"project", "shop"},
       {"source", {{"image", "base"}}},
       {"command", {"sleep", "infinity"}},
       {"healthcheck",
        {{"test", json::array({"CMD-SHELL", "test -f /tmp/ready"})}, {"interval", "300ms"}, {"start_period", "600s"}}}});
  a.created_at = 1;
  a.updated_at = 1;
  kyv_apps::apps::Apps::save(serve_.state(), org(), a);
  start(true);
  secret("app.img.webhook", kSecret);
  const std::string to = "http://127.0.0.1:" + std::to_string(serve_.port()) + "/api/v1/webhooks/default/img";
  auto answer = [](const json& r) {
    return json{{"status", r["status"]}, {"body", kyv_core::json_parse::parse_or_discarded(r["body"].get<std::string>())}};
  };
  auto post = [&](const std::string& provider, const std::string& sha, const std::string& delivery, bool no_id) {
    json payload = {{"ref", "refs/heads/main"}, {"after", sha}, {"repository", {{"full_name", "acme/img"}}}};
    json ask = {{"url", to},          {"provider", provider}, {"event", provider == "gitlab" ? "Push Hook" : "push"},
                {"payload", payload.dump()}, {"secret", kSecret},   {"delivery", delivery}};
    if (no_id) ask["no_delivery"] = true;
    return answer(forge_->send(ask));
  };
  // Opens the health check of every replica of the app.
  auto ready = [&] {
    for (const auto& i : sim_.get("/1.0/instances?project=kyv-default&recursion=1")) {
      // A replica the rollout is replacing may stop meanwhile.
      if (i.value("status", "") != "Running") continue;
      if (i.value("config", json::object()).value("user.kyv.service", "") != "img") continue;
      kyv_test::try_run_exec(sim_, i["name"], {"touch", "/tmp/ready"}, "kyv-default");
    }
  };
  auto record_of = [&](std::uint64_t id) {
    std::ifstream in(kyv_apps::apps::Apps::app_dir(serve_.state(), org(), "img") / "deployments" /
                     (std::to_string(id) + ".json"));
    return kyv_core::json_parse::parse_or_discarded(std::string((std::istreambuf_iterator<char>(in)), {}));
  };
  const json no_id = {{"status", 400},
                      {"body",
                       {{"error", "bad_request"},
                        {"message",
                         "a signed delivery carries its id (X-GitHub-Delivery, X-Gitea-Delivery, X-Forgejo-Delivery "
                         "or X-Gitlab-Event-UUID): this one has none"}}}};
  const json received = {{"status", 200}, {"body", {{"ignored", "delivery already received"}}}};
  const std::vector<std::string> forges = {"github", "gitea", "gitlab", "generic"};
  for (std::size_t k = 0; k < forges.size(); ++k) {
    const std::string& forge = forges[k];
    SCOPED_TRACE(forge);
    const std::string sha(40, static_cast<char>('a' + k));
    const std::string first = forge + "-1";
    auto r = post(forge, sha, first, false);
    ASSERT_EQ(r["status"], 202) << r.dump();
    const std::uint64_t id = r["body"]["deployment"];
    // The token's forge sends no id: all three replays are one request.
    const bool signed_forge = forge != "generic";
    for (const char* phase : {"already queued", "already deployed"}) {
      SCOPED_TRACE(phase);
      const json same_commit = {{"status", 200}, {"body", {{"deployment", id}, {"ignored", phase}}}};
      EXPECT_EQ(post(forge, sha, first, false), signed_forge ? received : same_commit);
      // A fresh id of visible characters, none seen before.
      EXPECT_EQ(post(forge, sha, forge + (std::string(phase) == "already queued" ? "-2" : "-3"), false), same_commit);
      EXPECT_EQ(post(forge, sha, "", true), signed_forge ? no_id : same_commit);
      if (std::string(phase) == "already queued") {
        const std::string waits = record_of(id).value("status", "");
        EXPECT_TRUE(waits == "queued" || waits == "building" || waits == "deploying") << waits;
        json rec;
        EXPECT_TRUE(kyv_test::eventually(
            [&] {
              ready();
              rec = record_of(id);
              return rec.value("status", "") == "done";
            },
            std::chrono::seconds(120), std::chrono::milliseconds(500)))
            << rec.dump() << serve_.err();
      }
    }
    EXPECT_TRUE(record_of(id + 1).is_discarded()) << "no second deployment";
  }
  // The ids outlive the daemon.
  ASSERT_EQ(serve_.stop(), 0) << serve_.err();
  start(true);
  EXPECT_EQ(post("github", std::string(40, 'a'), "github-1", false), received);
  EXPECT_EQ(serve_.sql("SELECT outcome, count(*) FROM audit WHERE action = 'webhook.deploy' GROUP BY outcome "
                       "ORDER BY outcome;"),
            "ignored|19\ninvalid|6\nok|4\n");
}

// Each forge's delivery as the stand-in signs it, read by the daemon.
TEST_F(WebhookServe, EachForgesDeliveryIsVerified) {
  start(true);
  struct Case {
    std::string provider;
    std::string event;
    json extra;  // more keys of the ask
    int status;
  };
  const std::vector<Case> cases = {
      {"github", "push", json::object(), 202},
      {"github", "push", {{"upper", true}}, 202},
      {"github", "ping", json::object(), 200},
      {"gitea", "push", json::object(), 202},
      {"forgejo", "push", json::object(), 202},
      {"forgejo-only", "push", json::object(), 202},
      {"gitlab", "Push Hook", json::object(), 202},
      {"generic", "", json::object(), 202},
      {"github", "push", {{"secret", "wrong"}}, 401},
      // A wrong GitLab token is not saved by a correct ?token=.
      {"gitlab", "Push Hook", {{"secret", "wrong"}, {"url", url() + "?token=" + kSecret}}, 401},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A commit of its own each: a push of one already queued starts nothing.
    json payload = push("main");
    payload["after"] = fmt::format("{:040x}", n + 1);
    json ask = {{"url", url()},        {"provider", c.provider}, {"event", c.event},
                {"payload", payload.dump()}, {"secret", kSecret},     {"delivery", "p-" + std::to_string(n++)}};
    ask.update(c.extra);
    auto r = forge_->send(ask);
    EXPECT_EQ(r["status"], c.status) << c.provider << " " << ask.dump() << " " << r.dump();
  }
  // The audit names the forge by the first signature header in its own
  // order, so Gitea's and Forgejo's GitHub-style copies count as GitHub.
  EXPECT_EQ(serve_.sql("SELECT actor, count(*) FROM audit WHERE action = 'webhook.deploy' AND outcome != "
                       "'unauthorized' GROUP BY actor ORDER BY actor;"),
            "webhook:gitea|1\nwebhook:github|5\nwebhook:gitlab|1\nwebhook:token|1\n");
  // Refusals from one address to one app leave one row a second: the
  // first is GitHub's; GitLab's, right after it, is kept only when a
  // second has passed in between.
  const std::string refused = serve_.sql(
      "SELECT actor FROM audit WHERE action = 'webhook.deploy' AND outcome = 'unauthorized' ORDER BY id;");
  EXPECT_TRUE(refused == "webhook:github\n" || refused == "webhook:github\nwebhook:gitlab\n") << refused;
}

TEST_F(WebhookServe, WithoutTheSwitchTheSourceIsRefusedBeforeGitRuns) {
  start(false);
  auto r = send("d-1", push("main"));
  ASSERT_EQ(r["status"], 202) << r.dump();
  const std::uint64_t id = kyv_core::json_parse::parse(r["body"].get<std::string>())["deployment"];
  json rec = ended(id);
  EXPECT_EQ(rec["status"], "failed");
  EXPECT_NE(log(id).find("refusing 127.0.0.1: 127.0.0.1 is loopback; private targets are off"), std::string::npos)
      << log(id);
  for (const auto& req : forge_->requests()) {
    EXPECT_FALSE(req["path"].get<std::string>().starts_with("/acme/")) << "git never reached the forge";
  }
}

// The processes under the daemon's state directory (git and its helpers
// run in the app's checkout), which a SIGKILL of the daemon leaves behind.
std::vector<pid_t> processes_in(const fs::path& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cwd = fs::read_symlink(e.path() / "cwd", ec);
    if (!ec && cwd.string().starts_with(dir.string())) out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(WebhookServe, ADaemonKilledMidFetchFetchesAgainAfterARestart) {
  start(true);
  auto r = send("k-1", push("main"));
  ASSERT_EQ(r["status"], 202) << r.dump();
  const std::uint64_t first = kyv_core::json_parse::parse(r["body"].get<std::string>())["deployment"];
  ASSERT_EQ(ended(first)["commit"]["sha"], sha_) << log(first);

  // A new commit, whose pack the forge stalls after a few bytes.
  commit("second");
  auto packs = [&] {
    int n = 0;
    for (const auto& q : forge_->requests()) {
      if (q.value("method", "") == "POST" && q.value("path", "").find("git-upload-pack") != std::string::npos) ++n;
    }
    return n;
  };
  const int before = packs();
  forge_->control({{"stall", {{"acme/web", 10}}}});
  r = send("k-2", push("main"));
  ASSERT_EQ(r["status"], 202) << r.dump();
  const std::uint64_t killed = kyv_core::json_parse::parse(r["body"].get<std::string>())["deployment"];
  ASSERT_TRUE(kyv_test::eventually([&] { return packs() > before; }, std::chrono::seconds(60)))
      << forge_->requests().dump() << log(killed);
  serve_.stop(SIGKILL);
  // Git outlives the daemon on the stalled answer; end it as a crashed
  // host would, leaving whatever it held in the checkout.
  for (pid_t p : processes_in(serve_.state())) ::kill(p, SIGKILL);
  EXPECT_TRUE(kyv_test::eventually([&] { return processes_in(serve_.state()).empty(); }, std::chrono::seconds(30)));
  forge_->control({{"stall", json::object()}});
  // A git killed while it updates the checkout leaves its lock behind.
  fs::path git_dir;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(serve_.state(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == ".git" && it->path().parent_path().filename() == "repo") git_dir = it->path();
  }
  ASSERT_FALSE(git_dir.empty()) << "no checkout under " << serve_.state();
  std::ofstream(git_dir / "shallow.lock") << "";

  // Started again, the cut deployment is marked, and the next one fetches
  // the new commit into the same checkout.
  start(true);
  json cut = ended(killed);
  EXPECT_EQ(cut["status"], "failed") << cut.dump();
  EXPECT_EQ(cut.value("error", ""), std::string(kyv_apps::apps::kInterrupted)) << cut.dump();
  // The cut deployment's commit is not deployed again by a push of it; a
  // newer one is, into the same checkout.
  commit("third");
  r = send("k-3", push("main"));
  ASSERT_EQ(r["status"], 202) << r.dump();
  const std::uint64_t next = kyv_core::json_parse::parse(r["body"].get<std::string>())["deployment"];
  json done = ended(next);
  ASSERT_TRUE(done.contains("commit")) << done.dump() << "\n" << log(next);
  EXPECT_EQ(done["commit"]["sha"], sha_);
  EXPECT_EQ(log(next).find("File exists"), std::string::npos) << log(next);
  EXPECT_FALSE(fs::exists(git_dir / "shallow.lock"));
  EXPECT_EQ(serve_.stop(), 0) << serve_.err();
}

}  // namespace

// Forge deliveries through the apps service, signed in the test with
// openssl, and the deploy key of a git app checked with ssh-keygen.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include <fmt/format.h>

#include "apps_fixture.h"
#include "kyv_apps/apps.h"
#include "kyv_core/error.h"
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

TEST_F(Webhooks, APushQueuesOneDeploymentPerDelivery) {
  auto [status, answer] = post("web", github("push", kPushMain, "same"), kPushMain);
  ASSERT_EQ(status, 202) << answer.dump();
  auto d = apps->deployment(org, "web", answer["deployment"].get<std::uint64_t>());
  EXPECT_EQ(d.by, "webhook:github");
  EXPECT_EQ(d.requested, "refs/heads/main 1111111111111111111111111111111111111111: fix it");
  EXPECT_EQ(post("web", github("push", kPushMain, "same"), kPushMain).second,
            json({{"ignored", "delivery already received"}}));
  // The same id for another app is its own delivery.
  EXPECT_EQ(post("img", github("push", kPushMain, "same"), kPushMain).first, 202);
  // An id over 200 bytes is never remembered.
  std::string long_id(201, 'x');
  EXPECT_EQ(post("img", github("push", kPushMain, long_id), kPushMain).first, 202);
  EXPECT_EQ(post("img", github("push", kPushMain, long_id), kPushMain).first, 202);
  // After 1000 other deliveries the first is forgotten.
  for (int i = 0; i < 1000; ++i) {
    std::lock_guard lock(apps->inner()->deliveries_mu);
    apps->inner()->deliveries.push_back(fmt::format("other/{}", i));
    if (apps->inner()->deliveries.size() > kDeliveries) apps->inner()->deliveries.pop_front();
  }
  EXPECT_EQ(post("web", github("push", kPushMain, "same"), kPushMain).first, 202);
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

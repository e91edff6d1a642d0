// The app tools through `kyv serve` on the simulator, driven by the
// reference MCP client and by curl on the daemon's socket: a project with a
// staging environment, an image app deployed, converged, reconfigured,
// rolled back and followed, its document exported and applied back, its
// webhook secret rotated; a git app's deploy key fetching over SSH.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_server/auth/store.h"
#include "serve_support.h"
#include "support/forge_standin.h"
#include "support/git_sshd.h"
#include "support/paths.h"
#include "support/poll.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Serve;
using nlohmann::json;

class AppServe : public ::testing::Test {
 protected:
  explicit AppServe(std::vector<std::string> serve_args = {}) : serve_args_(std::move(serve_args)) {}
  void SetUp() override {
    sim_.add_image({"base"});
    {
      auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
      auto admin = store->create_user("platform@example.com", "platform", std::nullopt, true);
      token_ = store->create_api_token_scoped(admin.id, std::nullopt, "t", std::nullopt, {}).secret;
    }
    ASSERT_TRUE(serve_.start(serve_args_)) << serve_.err();
  }
  // The calls made one after another by the MCP client: {isError, value}.
  std::vector<std::pair<bool, json>> sdk(const json& calls) {
    const fs::path file = serve_.state() / "calls.json";
    std::ofstream(file) << calls.dump();
    auto run = kyv_test::run_command(fmt::format("cd {} && node calls.mjs http://127.0.0.1:{}/mcp {} {} 2>&1",
                                                 daemon_test::sdk_dir().string(), serve_.port(), token_,
                                                 file.string()));
    EXPECT_EQ(run.status, 0) << run.out;
    std::vector<std::pair<bool, json>> out;
    auto at = run.out.rfind("{\"results\"");
    if (at == std::string::npos) return out;
    const json parsed = json::parse(run.out.substr(at));
    for (const auto& r : parsed["results"]) {
      const std::string text = r["text"];
      json v = json::parse(text, nullptr, false);
      out.emplace_back(r["isError"].get<bool>(), v.is_discarded() ? json(text) : v);
    }
    return out;
  }
  // One call over the socket as the local user: the result, or the
  // refusal's message with ok false.
  std::pair<bool, json> local(const std::string& tool, const json& args) {
    auto r = serve_.curl_unix("POST", "/api/v1/tools/" + tool, args.dump());
    json body = json::parse(r.body, nullptr, false);
    if (r.status == 200) return {true, body["result"]};
    return {false, body.is_object() ? json(body.value("message", r.body)) : json(r.body)};
  }
  json ok(const std::string& tool, const json& args) {
    auto [fine, v] = local(tool, args);
    EXPECT_TRUE(fine) << tool << ": " << v;
    return v;
  }

  std::vector<std::string> serve_args_;
  kyv_test::Sim sim_;
  Serve serve_{sim_};
  std::string token_;
};

TEST_F(AppServe, AnAppFromProjectToRollbackThroughTheClients) {
  const json app = {{"name", "web"},
                    {"project", "shop"},
                    {"environment", "staging"},
                    {"source", {{"image", "base"}}},
                    {"command", {"sleep", "infinity"}}};
  auto first = sdk(json::array({
      {{"tool", "project_create"}, {"args", {{"name", "shop"}, {"environments", {"production", "staging"}}}}},
      {{"tool", "app_create"}, {"args", app}},
      {{"tool", "app_deploy"}, {"args", {{"name", "web"}, {"wait", true}, {"timeout", "120s"}}}},
      {{"tool", "app_get"}, {"args", {{"name", "web"}}}},
  }));
  ASSERT_EQ(first.size(), 4u);
  for (const auto& [error, v] : first) EXPECT_FALSE(error) << v;
  EXPECT_EQ(first[0].second["environments"], json::array({"production", "staging"}));
  EXPECT_EQ(first[1].second["webhook_secret"].get<std::string>().size(), 64u);
  EXPECT_EQ(first[2].second["deployment"]["status"], "done") << first[2].second;
  EXPECT_EQ(first[2].second["deployment"]["trigger"], "api");
  EXPECT_EQ(first[3].second["service_name"], "web.shop-staging");
  EXPECT_EQ(first[3].second["status"]["state"], "converged") << first[3].second;
  EXPECT_EQ(first[3].second["current_deployment"], 1);

  // A new environment with a deploy, from the local user; then back to
  // the first deployment and forward again.
  json set = ok("app_env_set", {{"name", "web"}, {"env", "MODE=blue\n"}, {"deploy", true}});
  EXPECT_EQ(set["deployment"]["trigger"], "manual");
  // Followed to its end before the next one, so none supersedes it.
  ASSERT_TRUE(kyv_test::eventually(
      [&] { return ok("app_deployment_log", {{"name", "web"}, {"deployment", 2}})["finished"] == true; },
      std::chrono::seconds(120), std::chrono::milliseconds(200)));
  auto waited = ok("app_deploy", {{"name", "web"}, {"wait", true}, {"timeout", "120s"}});
  EXPECT_EQ(waited["deployment"]["id"], 3);
  EXPECT_EQ(waited["deployment"]["status"], "done") << waited;
  auto back = ok("app_rollback", {{"name", "web"}, {"wait", true}, {"timeout", "120s"}});
  EXPECT_EQ(back["deployment"]["id"], 4);
  EXPECT_EQ(back["deployment"]["rollback_of"], 2) << back;
  EXPECT_EQ(back["deployment"]["status"], "done") << back;
  auto forth = ok("app_rollback", {{"name", "web"}, {"wait", true}, {"timeout", "120s"}});
  EXPECT_EQ(forth["deployment"]["rollback_of"], 3) << forth;

  // Every deployment's log, followed to its end.
  json listed = ok("app_deployments", {{"name", "web"}});
  EXPECT_EQ(listed["current"], 5);
  ASSERT_EQ(listed["deployments"].size(), 5u);
  for (const auto& d : listed["deployments"]) {
    std::string text;
    std::uint64_t offset = 0;
    bool finished = false;
    for (int i = 0; i < 20 && !finished; ++i) {
      json r = ok("app_deployment_log", {{"name", "web"}, {"deployment", d["id"]}, {"offset", offset}});
      text += r["log"].get<std::string>();
      offset = r["offset"];
      finished = r["finished"];
    }
    EXPECT_TRUE(finished) << d;
    EXPECT_NE(text.find(fmt::format("deployment {} done", d["id"].get<std::uint64_t>())), std::string::npos) << text;
  }

  // The document applied back changes nothing; dropping the environment
  // is refused until allowed.
  json exported = ok("app_export", {{"name", "web"}});
  auto again = sdk(json::array({
      {{"tool", "app_apply"}, {"args", {{"definition", exported["definition"]}}}},
      {{"tool", "app_apply"}, {"args", {{"definition", "name: web\nproject: shop\nenvironment: staging\nsource:\n  image: base\n"}}}},
      {{"tool", "app_apply"},
       {"args", {{"definition", "name: web\nproject: shop\nenvironment: staging\nsource:\n  image: base\n"},
                 {"allow_removals", true}}}},
      {{"tool", "app_webhook"}, {"args", {{"name", "web"}}}},
      {{"tool", "app_webhook"}, {"args", {{"name", "web"}, {"rotate", true}}}},
  }));
  ASSERT_EQ(again.size(), 5u);
  EXPECT_FALSE(again[0].first) << again[0].second;
  EXPECT_EQ(again[0].second["action"], "unchanged");
  EXPECT_TRUE(again[1].first);
  EXPECT_NE(again[1].second.dump().find("would remove: env MODE; command reset to its default"), std::string::npos)
      << again[1].second;
  EXPECT_FALSE(again[2].first) << again[2].second;
  EXPECT_EQ(again[2].second["action"], "update");
  EXPECT_EQ(first[1].second["webhook_secret"], again[3].second["secret"]);
  EXPECT_NE(again[4].second["secret"], again[3].second["secret"]);
  EXPECT_EQ(again[4].second["path"], "/api/v1/webhooks/default/web");

  EXPECT_EQ(ok("app_delete", {{"name", "web"}}), (json{{"ok", true}}));
  EXPECT_FALSE(local("app_get", {{"name", "web"}}).first);
}

TEST_F(AppServe, TheClientListsTheToolsWithTheirSchemas) {
  auto run = kyv_test::run_command(fmt::format("cd {} && node tools.mjs http://127.0.0.1:{}/mcp {} app_ 2>&1",
                                               daemon_test::sdk_dir().string(), serve_.port(), token_));
  ASSERT_EQ(run.status, 0) << run.out;
  json tools = json::parse(run.out.substr(run.out.rfind("{\"tools\"")))["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  // After the instance views' app tools, in registration order.
  auto first = std::find(names.begin(), names.end(), "app_create");
  ASSERT_NE(first, names.end());
  names.erase(names.begin(), first);
  EXPECT_EQ(names, (std::vector<std::string>{"app_create", "app_get", "app_list", "app_update", "app_delete",
                                             "app_deploy", "app_rollback", "app_deployments", "app_deployment_log",
                                             "app_env_get", "app_env_set", "app_webhook", "app_deploy_key",
                                             "app_export", "app_apply"}));
}

// Fetches may reach loopback, as a platform admin lets them reach a forge
// on a private network.
class AppDeployKeyServe : public AppServe {
 protected:
  AppDeployKeyServe() : AppServe({"--allow-private-forges"}) {}
  // One deploy waited for and its log read: {deployment, log}.
  std::pair<json, std::string> deploy(std::uint64_t id) {
    auto r = sdk(json::array({
        {{"tool", "app_deploy"}, {"args", {{"name", "web"}, {"wait", true}, {"timeout", "120s"}}}},
        {{"tool", "app_deployment_log"}, {"args", {{"name", "web"}, {"deployment", id}}}},
    }));
    if (r.size() != 2u) {
      ADD_FAILURE() << "the client answered " << r.size() << " calls";
      return {};
    }
    for (const auto& [error, v] : r) EXPECT_FALSE(error) << v;
    EXPECT_EQ(r[0].second["deployment"]["id"], id) << r[0].second;
    EXPECT_EQ(r[1].second["finished"], true) << r[1].second;
    return {r[0].second["deployment"], r[1].second.value("log", "")};
  }
};

// A git app over SSH through the client: its deploy key is refused by the
// server until added there, then fetches the repository's commit; the
// host key seen first is pinned, so a server whose key changed is refused.
TEST_F(AppDeployKeyServe, TheSshServerAcceptsTheDeployKeyOnceAuthorized) {
  if (auto why = kyv_test::GitSshd::missing()) GTEST_SKIP() << *why;
  kyv_test::TempDir repos;
  const std::string sha = kyv_test::make_bare_repo(repos.path(), "acme/web", {{"Dockerfile", "FROM base\n"}});
  kyv_test::GitSshd sshd;
  ASSERT_TRUE(sshd.start("host_a"));
  const json app = {{"name", "web"},
                    {"project", "shop"},
                    {"source", {{"git", {{"url", sshd.url(repos.path() / "acme/web.git")}}}}},
                    {"build", {{"builder", {{"type", "dockerfile"}}}}}};
  auto made = sdk(json::array({
      {{"tool", "project_create"}, {"args", {{"name", "shop"}}}},
      {{"tool", "app_create"}, {"args", app}},
      {{"tool", "app_deploy_key"}, {"args", {{"name", "web"}}}},
  }));
  ASSERT_EQ(made.size(), 3u);
  for (const auto& [error, v] : made) ASSERT_FALSE(error) << v;
  const std::string pub = made[2].second.value("public_key", "");
  EXPECT_TRUE(pub.starts_with("ssh-ed25519 ")) << made[2].second;

  auto [refused, refused_log] = deploy(1);
  EXPECT_EQ(refused["status"], "failed") << refused;
  EXPECT_FALSE(refused.contains("commit")) << refused;
  EXPECT_NE(refused_log.find("Permission denied (publickey)"), std::string::npos) << refused_log;

  sshd.authorize(pub);
  auto [fetched, fetched_log] = deploy(2);
  ASSERT_TRUE(fetched.contains("commit")) << fetched << "\n" << fetched_log;
  EXPECT_EQ(fetched["commit"]["sha"], sha);
  EXPECT_NE(fetched_log.find("building " + sha), std::string::npos) << fetched_log;

  ASSERT_TRUE(sshd.start("host_b"));
  auto [changed, changed_log] = deploy(3);
  EXPECT_EQ(changed["status"], "failed") << changed;
  EXPECT_FALSE(changed.contains("commit")) << changed;
  EXPECT_NE(changed_log.find("Host key verification failed."), std::string::npos) << changed_log;
}

}  // namespace

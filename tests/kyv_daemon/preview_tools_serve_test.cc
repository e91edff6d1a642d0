// A pull-request preview through kyv serve on the simulator with the host
// registry set up in it: a signed delivery from the forge stand-in is
// fetched from the pull ref, built for real and pushed, deployed as a stack
// of its own and reported "pending" then "success"; the reference MCP
// client then shows and drives it with the preview tools, to its removal
// with its stack and images.
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_apps/apps.h"
#include "kyv_apps/preview_fixture.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/org/ensure.h"
#include "kyv_core/process.h"
#include "kyv_core/rpc.h"
#include "kyv_server/auth/store.h"
#include "serve_support.h"
#include "support/forge_standin.h"
#include "support/build_images.h"
#include "support/poll.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemon_test::Serve;
using nlohmann::json;

const std::string kSecret = "whsec-1";

class PreviewToolsServe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = kyv_test::build_images::tools_missing(); !missing.empty()) GTEST_SKIP() << missing;
    if (kyv_test::run_command("command -v node >/dev/null").status != 0)
      GTEST_SKIP() << "node is not installed (scripts/install-deps)";
    kyv_core::process::init();
    client.socket = sim.socket();
    client.op_timeout = 60s;
    port = kyv_test::build_images::setup_host_registry(sim, client, serve.state());
    kyv_core::org::ensure::ensure(client, kyv_core::org::OrgId::default_org(), {}, [](const std::string&) {});
    kyv_test::build_images::put_builder_image(sim);
    fs::create_directories(certs.path());
    fs::copy_file(serve.state() / "registry" / "ca.crt", certs.path() / "ca.crt");
    fs::create_directories(serve.state() / "dns");
    {
      auto store = kyv_server::auth::AuthStore::open_with(serve.state() / "kyv.db", {});
      auto admin = store->create_user("platform@example.com", "platform", std::nullopt, true);
      token = store->create_api_token_scoped(admin.id, std::nullopt, "t", std::nullopt, {}).secret;
    }
  }

  void secret(const std::string& name, const std::string& value) {
    auto r = serve.curl_unix("POST", "/api/v1/tools/secret_set",
                             json{{"name", name}, {"value", kyv_core::rpc::b64_encode(value)}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The calls made one after another by the MCP client: {isError, value}.
  std::vector<std::pair<bool, json>> sdk(const json& calls) {
    const fs::path file = serve.state() / "calls.json";
    std::ofstream(file) << calls.dump();
    auto run = kyv_test::run_command(fmt::format("cd {} && node calls.mjs http://127.0.0.1:{}/mcp {} {} 2>&1",
                                                 daemon_test::sdk_dir().string(), serve.port(), token,
                                                 file.string()));
    EXPECT_EQ(run.status, 0) << run.out;
    std::vector<std::pair<bool, json>> out;
    auto at = run.out.rfind("{\"results\"");
    if (at == std::string::npos) return out;
    const json parsed = kyv_core::json_parse::parse(run.out.substr(at));
    for (const auto& r : parsed["results"]) {
      const std::string text = r["text"];
      json v = kyv_core::json_parse::parse_or_discarded(text);
      out.emplace_back(r["isError"].get<bool>(), v.is_discarded() ? json(text) : v);
    }
    return out;
  }
  std::vector<std::string> tags() {
    auto r = kyv_test::run_command(fmt::format("skopeo list-tags --cert-dir '{}' docker://127.0.0.1:{}/default/web",
                                               certs.path().string(), port));
    std::vector<std::string> out;
    json listed = kyv_core::json_parse::parse_or_discarded(r.out);
    if (listed.is_object())
      for (const auto& t : listed.value("Tags", json::array())) out.push_back(t);
    return out;
  }
  json stacks() {
    auto r = serve.curl_unix("POST", "/api/v1/tools/stack_list", "{}");
    EXPECT_EQ(r.status, 200) << r.body;
    return kyv_core::json_parse::parse(r.body)["result"];
  }

  kyv_test::Sim sim;
  Serve serve{sim};
  kyv_test::TempDir certs, repos;
  kyv_core::client::Client client;
  std::uint16_t port = 0;
  std::string token;
};

TEST_F(PreviewToolsServe, APullRequestPreviewIsServedReportedAndDrivenByTheTools) {
  kyv_apps::apps::testing::make_image_repo(repos.path(), "acme/web");
  const std::string head =
      kyv_apps::apps::testing::pull_head(repos.path(), "acme/web", 7, "feature.txt", "seven\n", "the feature");
  kyv_test::ForgeStandin forge(repos.path());
  forge.control({{"private", {{"acme/web", {{"x-access-token", "tok-1"}}}}},
                 {"tokens", {{"github", "tok-1"}}},
                 {"status_repos", {"acme/web"}}});
  kyv_apps::app::App a;
  a.spec = kyv_apps::app::AppSpec::from_value(
      {{"name", "web"},
       {"project", "shop"},
       {"source",
        {{"git", {{"url", forge.https_base() + "/acme/web.git"}, {"auth", {{"token_secret", "gh-token"}}}}}}},
       {"build", {{"builder", {{"type", "dockerfile"}}}}},
       {"previews",
        {{"enabled", true},
         {"status", {{"token_secret", "gh-token"}, {"api_url", forge.https_base() + "/api/v3"}}}}}});
  a.created_at = 1;
  a.updated_at = 1;
  kyv_apps::apps::Apps::save(serve.state(), kyv_core::org::OrgId::default_org(), a);
  ASSERT_TRUE(serve.start({"--forge-ca", forge.ca_file().string(), "--allow-private-forges"})) << serve.err();
  secret("app.web.webhook", kSecret);
  secret("gh-token", "tok-1");

  const json payload = {{"action", "opened"},
                        {"number", 7},
                        {"pull_request",
                         {{"number", 7},
                          {"title", "Add it"},
                          {"head", {{"ref", "feature"}, {"sha", head}, {"repo", {{"full_name", "acme/web"}}}}},
                          {"base", {{"ref", "main"}, {"repo", {{"full_name", "acme/web"}}}}}}},
                        {"repository", {{"full_name", "acme/web"}}}};
  auto r = forge.send({{"url", fmt::format("http://127.0.0.1:{}/api/v1/webhooks/default/web", serve.port())},
                       {"provider", "github"},
                       {"event", "pull_request"},
                       {"payload", payload.dump()},
                       {"secret", kSecret},
                       {"delivery", "pr-1"}});
  ASSERT_EQ(r["status"], 202) << r.dump();
  std::vector<std::string> posts;
  ASSERT_TRUE(kyv_test::eventually(
      [&] {
        posts = kyv_apps::apps::testing::status_posts(forge);
        return posts.size() >= 2;
      },
      600s))
      << serve.err();
  EXPECT_EQ(posts, (std::vector<std::string>{head + " pending building the preview",
                                             head + " success preview deployed (no URL)"}));
  EXPECT_EQ(tags(), std::vector<std::string>{"pr-7-" + head});

  // The tools, over the reference client with a token.
  const json one = {{"name", "web"}, {"number", 7}};
  auto shown = sdk(json::array({{{"tool", "preview_list"}, {"args", {{"name", "web"}}}},
                                {{"tool", "preview_get"}, {"args", one}},
                                {{"tool", "preview_log"}, {"args", {{"name", "web"}, {"number", 7}, {"deployment", 1}}}},
                                {{"tool", "preview_redeploy"},
                                 {"args", {{"name", "web"}, {"number", 7}, {"wait", true}, {"timeout", "10m"}}}}}));
  ASSERT_EQ(shown.size(), 4u);
  for (const auto& [error, v] : shown) EXPECT_FALSE(error) << v;
  ASSERT_EQ(shown[0].second["previews"].size(), 1u) << shown[0].second;
  EXPECT_EQ(shown[0].second["previews"][0]["number"], 7);
  EXPECT_EQ(shown[0].second["previews"][0]["status"], "done");
  EXPECT_EQ(shown[1].second["stack"], "shop-production-pr-7") << shown[1].second;
  EXPECT_EQ(shown[1].second["sha"], head);
  EXPECT_EQ(shown[1].second["current"], 1);
  EXPECT_EQ(shown[2].second["status"], "done") << shown[2].second;
  EXPECT_EQ(shown[2].second["finished"], true);
  EXPECT_NE(shown[2].second["log"].get<std::string>().find("service shop-production-pr-7.web converged"),
            std::string::npos)
      << shown[2].second;
  EXPECT_EQ(shown[3].second["deployment"]["status"], "done") << shown[3].second;
  EXPECT_EQ(shown[3].second["deployment"]["id"], 2);
  // The redeploy built the same commit again: one more success, one tag.
  EXPECT_TRUE(kyv_test::eventually([&] { return kyv_apps::apps::testing::status_posts(forge).size() == 4; }, 60s));
  EXPECT_EQ(tags(), std::vector<std::string>{"pr-7-" + head});
  bool listed = false;
  const json before = stacks();
  for (const auto& s : before["stacks"]) listed = listed || s.value("name", "") == "shop-production-pr-7";
  EXPECT_TRUE(listed) << before;

  // The delete answers at once; the removal takes the stack and the images.
  auto deleted = sdk(json::array({{{"tool", "preview_delete"}, {"args", one}}}));
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_FALSE(deleted[0].first) << deleted[0].second;
  EXPECT_EQ(deleted[0].second, (json{{"ok", true}, {"removed", false}}));
  EXPECT_TRUE(kyv_test::eventually(
      [&] {
        auto left = sdk(json::array({{{"tool", "preview_list"}, {"args", {{"name", "web"}}}}}));
        return left.size() == 1 && left[0].second["previews"].empty();
      },
      300s))
      << serve.err();
  EXPECT_TRUE(tags().empty());
  const json after = stacks();
  for (const auto& s : after["stacks"]) EXPECT_NE(s.value("name", ""), "shop-production-pr-7") << s;
  EXPECT_FALSE(fs::exists(kyv_apps::apps::Apps::app_dir(serve.state(), kyv_core::org::OrgId::default_org(), "web") /
                          "previews/7"));
  EXPECT_EQ(serve.stop(SIGTERM), 0) << serve.err();
}

}  // namespace

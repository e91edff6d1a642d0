// The stack tools through kyv serve on the simulator: a member's MCP
// client sets the environment, deploys, lists, exports and validates; a
// daemon killed mid-rollout fails the record at its next start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_core/rpc.h"
#include "kyv_core/stack/deployments.h"
#include "kyv_server/auth/store.h"
#include "serve_support.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Curl;
using daemon_test::Serve;
using nlohmann::json;

const char* const kTwo =
    "services:\n"
    "  web:\n"
    "    image: base\n"
    "    command: [\"sleep\", \"infinity\"]\n"
    "    environment:\n"
    "      PORT: ${PORT}\n"
    "  db:\n"
    "    image: base\n"
    "    command: [\"sleep\", \"infinity\"]\n"
    "    environment:\n"
    "      DB_PASSWORD: ${DB}\n";

class StackServe : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.add_image({"base"});
    {
      auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
      auto org = kyv_core::org::OrgId::default_org();
      store->ensure_org(org);
      auto member = store->create_user("member@example.com", "member", std::nullopt, false);
      store->set_member(org, member.id, kyv_server::auth::Role::Member);
      token_ = store->create_api_token_scoped(member.id, org, "t", std::nullopt, {}).secret;
    }
    fs::create_directories(serve_.state() / "dns");
    ASSERT_TRUE(serve_.start()) << serve_.err();
  }

  Curl local(const std::string& tool, const json& args) const {
    return serve_.curl_unix("POST", "/api/v1/tools/" + tool, args.dump());
  }
  // The calls through the reference MCP client with the member's token:
  // one {isError, text} per call.
  json mcp(const json& calls) const {
    auto file = serve_.state() / "calls.json";
    std::ofstream(file) << calls.dump();
    auto run = kyv_test::run_command(fmt::format("cd {} && node calls.mjs http://127.0.0.1:{}/mcp {} {} 2>&1",
                                                 daemon_test::sdk_dir().string(), serve_.port(), token_,
                                                 file.string()));
    EXPECT_EQ(run.status, 0) << run.out;
    return json::parse(run.out.substr(run.out.rfind("{\"results\"")))["results"];
  }
  static json answer(const json& result) {
    EXPECT_FALSE(result["isError"].get<bool>()) << result.dump();
    return json::parse(result["text"].get<std::string>());
  }

  kyv_test::Sim sim_;
  Serve serve_{sim_};
  std::string token_;
};

TEST_F(StackServe, AMemberDeploysWithTheStackEnvironmentOverMcp) {
  ASSERT_EQ(local("secret_create", {{"name", "db"}, {"value", kyv_core::rpc::b64_encode("pw-123")}}).status, 200);
  auto r = mcp(json::array({
      {{"tool", "stack_env_set"}, {"args", {{"name", "shop"}, {"env", "PORT=8080\nDB=${{secret.db}}\n"}}}},
      {{"tool", "stack_deploy"}, {"args", {{"name", "shop"}, {"compose", kTwo}, {"wait", true}, {"timeout", "3m"}}}},
      {{"tool", "stack_list"}, {"args", json::object()}},
      {{"tool", "stack_status"}, {"args", {{"name", "shop"}}}},
      {{"tool", "stack_config"}, {"args", {{"name", "shop"}}}},
      {{"tool", "stack_export"}, {"args", {{"name", "shop"}}}},
  }));
  ASSERT_EQ(r.size(), 6U);
  EXPECT_EQ(answer(r[0])["env"], "PORT=8080\nDB=${{secret.db}}\n");
  auto deployed = answer(r[1]);
  EXPECT_EQ(deployed["owner"], json({{"environment", "production"}, {"project", "shop"}}));
  EXPECT_EQ(deployed["deployment"]["trigger"], "api");
  EXPECT_NE(deployed["deployment"]["actor"].get<std::string>().find("member"), std::string::npos) << deployed.dump();
  EXPECT_EQ(deployed["status"]["converged"], true) << deployed.dump();
  EXPECT_EQ(answer(r[2])["stacks"][0]["name"], "shop");
  EXPECT_EQ(answer(r[3])["name"], "shop");
  EXPECT_EQ(r[4]["text"].get<std::string>().find("pw-123"), std::string::npos);
  std::string yaml = answer(r[5])["yaml"];
  EXPECT_EQ(yaml, kTwo);

  // The record reaches done on disk.
  kyv_core::stack::deployments::StackMeta meta(serve_.state());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto rec = meta.deployment(kyv_core::org::OrgId::default_org(), "shop", 1);
  while (rec.status != kyv_core::stack::deployments::Status::Done && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rec = meta.deployment(kyv_core::org::OrgId::default_org(), "shop", 1);
  }
  EXPECT_EQ(rec.status, kyv_core::stack::deployments::Status::Done);

  std::string broken = std::string(kTwo) + "  cache:\n    image: [\n";
  auto again = mcp(json::array({
      {{"tool", "stack_deploy"}, {"args", {{"name", "shop"}, {"compose", yaml}}}},
      {{"tool", "stack_validate"}, {"args", {{"name", "shop"}, {"compose", std::string(kTwo) + "  cache:\n    image: base\n"}}}},
      {{"tool", "stack_validate"}, {"args", {{"name", "shop"}, {"compose", broken}}}},
  }));
  auto redeployed = answer(again[0]);
  for (const auto& c : redeployed["changes"]) EXPECT_EQ(c["change"], "unchanged");
  auto edited = answer(again[1]);
  EXPECT_EQ(edited["valid"], true);
  EXPECT_TRUE(edited["diff"].get<std::string>().ends_with("+  cache:\n+    image: base\n")) << edited.dump();
  auto bad = answer(again[2]);
  EXPECT_EQ(bad["valid"], false);
  EXPECT_TRUE(bad["errors"][0]["line"].is_number()) << bad.dump();

  // The listing through the client shows the same tools in order.
  auto listed = kyv_test::run_command(fmt::format(
      "cd {} && node client.mjs http://127.0.0.1:{}/mcp {} 2>&1", daemon_test::sdk_dir().string(), serve_.port(),
      token_));
  auto deploy_at = listed.out.find("stack_deploy");
  auto env_set_at = listed.out.find("stack_env_set");
  EXPECT_TRUE(deploy_at != std::string::npos && env_set_at != std::string::npos && deploy_at < env_set_at)
      << listed.out.substr(0, 2000);
}

TEST_F(StackServe, ARecordLeftDeployingFailsAtTheNextStart) {
  // A service that never comes up keeps its record deploying.
  std::string never = "services:\n  app:\n    image: base\n    command: [\"false\"]\n";
  auto r = local("stack_deploy", {{"name", "app"}, {"compose", never}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = json::parse(r.body)["result"];
  EXPECT_EQ(body["deployment"]["status"], "deploying");
  EXPECT_EQ(body["deployment"]["trigger"], "manual");
  serve_.stop(SIGKILL);
  ASSERT_TRUE(serve_.start()) << serve_.err();
  kyv_core::stack::deployments::StackMeta meta(serve_.state());
  auto rec = meta.deployment(kyv_core::org::OrgId::default_org(), "app", 1);
  EXPECT_EQ(rec.status, kyv_core::stack::deployments::Status::Failed);
  EXPECT_EQ(rec.error, "kyv serve stopped before the rollout settled");
}

}  // namespace

// The sandbox tools reached through `kyv serve` on the simulator: REST over
// its unix socket with curl, and MCP over TCP with the reference client.
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_server/auth/store.h"
#include "serve_support.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

using daemon_test::Serve;
using daemon_test::sdk_dir;
using nlohmann::json;

json result_of(const daemon_test::Curl& c) {
  EXPECT_EQ(c.status, 200) << c.body;
  return json::parse(c.body)["result"];
}

TEST(SandboxServe, RestOverTheSocketCreatesRunsListsAndRemoves) {
  kyv_test::Sim sim;
  Serve s(sim);
  ASSERT_TRUE(s.start({}, false)) << s.err();
  json made = result_of(s.curl_unix(
      "POST", "/api/v1/tools/sandbox_create",
      R"({"spec": {"container_name": "box", "image": "debian/12"}, "idle_timeout": "none"})"));
  EXPECT_EQ(made["info"]["status"], "Running");
  EXPECT_EQ(made["idle_timeout"], nullptr);
  json ran = result_of(s.curl_unix("POST", "/api/v1/tools/sandbox_exec",
                                   R"({"name": "box", "argv": ["sh", "-c", "echo out; echo err >&2; exit 3"]})"));
  EXPECT_EQ(ran, json({{"exit_code", 3}, {"stdout", "out\n"}, {"stderr", "err\n"}, {"truncated", false}}));
  json listed = result_of(s.curl_unix("POST", "/api/v1/tools/sandbox_list", "{}"));
  ASSERT_EQ(listed["sandboxes"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["sandboxes"][0]["expires_at"], made["expires_at"]);
  EXPECT_TRUE(listed["sandboxes"][0]["last_active"].is_number());
  auto refused = s.curl_unix("POST", "/api/v1/tools/sandbox_extend", R"({"name": "box", "force": true})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("unknown argument `force`"), std::string::npos) << refused.body;
  auto missing = s.curl_unix("POST", "/api/v1/tools/sandbox_exec", R"({"name": "nothere", "argv": ["true"]})");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(result_of(s.curl_unix("POST", "/api/v1/tools/sandbox_remove", R"({"name": "box"})")), json({{"ok", true}}));
  EXPECT_EQ(s.stop(), 0);
}

TEST(SandboxServe, TheMcpClientLivesThroughASandbox) {
  kyv_test::Sim sim;
  Serve s(sim);
  std::string token;
  {
    auto store = kyv_server::auth::AuthStore::open_with(s.state() / "kyv.db", {});
    auto user = store->create_user("ada@example.com", "Ada", std::nullopt, true);
    token = store->create_api_token_scoped(user.id, std::nullopt, "ci", std::nullopt, {}).secret;
  }
  ASSERT_TRUE(s.start()) << s.err();
  auto r = kyv_test::run_command(fmt::format("cd {} && node sandbox.mjs http://127.0.0.1:{}/mcp {} box 2>&1",
                                             sdk_dir().string(), s.port(), token));
  ASSERT_EQ(r.status, 0) << r.out;
  json out = json::parse(r.out.substr(r.out.rfind("{\"create\"")));
  for (const char* step : {"create", "exec", "list", "extend", "remove", "after"}) {
    EXPECT_FALSE(out[step]["isError"].get<bool>()) << step << ": " << out[step].dump();
  }
  const json& made = out["create"]["content"];
  EXPECT_EQ(made["info"]["name"], "box");
  EXPECT_EQ(out["exec"]["content"]["stdout"], "hello from box\n");
  ASSERT_EQ(out["list"]["content"]["sandboxes"].size(), 1u) << out["list"].dump();
  const json& row = out["list"]["content"]["sandboxes"][0];
  EXPECT_EQ(row["owner"], "mcp:ada@example.com (token)");
  EXPECT_EQ(row["mine"], true);
  EXPECT_EQ(row["expires_at"], made["expires_at"]);
  EXPECT_EQ(row["idle_timeout"], 7200);
  EXPECT_EQ(out["extend"]["content"]["expires_at"], made["expires_at"].get<std::uint64_t>() + 7200);
  EXPECT_EQ(out["remove"]["content"], json({{"ok", true}}));
  EXPECT_EQ(out["after"]["content"]["sandboxes"], json::array());
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace

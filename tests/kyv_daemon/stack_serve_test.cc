// The stack tools through kyv serve on the simulator: a member's MCP
// client sets the environment, deploys, lists, exports and validates; a
// daemon killed mid-rollout fails the record at its next start.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>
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
      auto viewer = store->create_user("viewer@example.com", "viewer", std::nullopt, false);
      store->set_member(org, viewer.id, kyv_server::auth::Role::Viewer);
      viewer_token_ = store->create_api_token_scoped(viewer.id, org, "v", std::nullopt, {}).secret;
    }
    fs::create_directories(serve_.state() / "dns");
    ASSERT_TRUE(serve_.start()) << serve_.err();
  }

  Curl local(const std::string& tool, const json& args) const {
    return serve_.curl_unix("POST", "/api/v1/tools/" + tool, args.dump());
  }
  // The calls through the reference MCP client with the member's token:
  // one {isError, text} per call.
  json mcp(const json& calls, const std::string& token = {}) const {
    auto file = serve_.state() / "calls.json";
    std::ofstream(file) << calls.dump();
    auto run = kyv_test::run_command(fmt::format("cd {} && node calls.mjs http://127.0.0.1:{}/mcp {} {} 2>&1",
                                                 daemon_test::sdk_dir().string(), serve_.port(),
                                                 token.empty() ? token_ : token, file.string()));
    EXPECT_EQ(run.status, 0) << run.out;
    return json::parse(run.out.substr(run.out.rfind("{\"results\"")))["results"];
  }
  // One change through the MCP client, sent again while the service's last
  // change still rolls out: the daemon takes no second one meanwhile.
  json change(const json& call) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (;;) {
      json r = mcp(json::array({call}))[0];
      if (!r["isError"].get<bool>() || r["text"].get<std::string>().find("is still rolling out") == std::string::npos ||
          std::chrono::steady_clock::now() > until) {
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  static json answer(const json& result) {
    EXPECT_FALSE(result["isError"].get<bool>()) << result.dump();
    return json::parse(result["text"].get<std::string>());
  }

  kyv_test::Sim sim_;
  Serve serve_{sim_};
  std::string token_;
  std::string viewer_token_;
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

// Whether the record says it was taken up again after a restart.
bool followed_again(const kyv_core::stack::deployments::Deployment& d) {
  return std::any_of(d.events.begin(), d.events.end(), [](const auto& e) {
    return e.message == "kyv serve restarted during the rollout: following it again";
  });
}

TEST_F(StackServe, ARecordLeftDeployingIsFollowedAgainAtTheNextStart) {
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
  // The controller still runs the stack, so its newest record is what it
  // went on rolling out: followed again, and never done for a service that
  // never comes up.
  auto rec = meta.deployment(kyv_core::org::OrgId::default_org(), "app", 1);
  EXPECT_TRUE(followed_again(rec)) << static_cast<int>(rec.status);
  EXPECT_NE(rec.status, kyv_core::stack::deployments::Status::Done);
}

const char* const kWeb =
    "services:\n"
    "  web:\n"
    "    image: base\n"
    "    command: [\"sh\", \"-c\", \"echo serving; sleep infinity\"]\n"
    "    secrets: [key]\n"
    "secrets:\n"
    "  key:\n"
    "    environment: SITE_KEY\n";

// What a member does to a stack over MCP, step by step, with the history
// each step leaves.
TEST_F(StackServe, AMemberRunsAStackThroughItsLifeOverMcp) {
  auto r = mcp(json::array({
      {{"tool", "stack_deploy"},
       {"args", {{"name", "site"}, {"compose", kWeb}, {"secrets", {{"key", "k-1"}}}, {"wait", true}, {"timeout", "3m"}}}},
      {{"tool", "stack_domains_set"},
       {"args", {{"name", "site"}, {"service", "web"}, {"domains", {{{"host", "site.example.com"}, {"port", 80}}}},
                 {"deploy", true}}}},
      {{"tool", "stack_domains_get"}, {"args", {{"name", "site"}}}},
  }));
  ASSERT_EQ(r.size(), 3U);
  // A scale or redeploy waits its turn behind the service's last change.
  for (const json& call : {json{{"tool", "stack_scale"}, {"args", {{"name", "site"}, {"service", "web"}, {"replicas", 3}}}},
                           json{{"tool", "stack_scale"}, {"args", {{"name", "site"}, {"service", "web"}, {"replicas", 1}}}},
                           json{{"tool", "stack_redeploy"}, {"args", {{"name", "site"}, {"service", "web"}}}}}) {
    r.push_back(change(call));
  }
  for (const auto& one : mcp(json::array({
           {{"tool", "stack_rollback"}, {"args", {{"name", "site"}}}},
           {{"tool", "stack_rollback"}, {"args", {{"name", "site"}}}},
           {{"tool", "stack_deployments"}, {"args", {{"name", "site"}}}},
           {{"tool", "stack_deployment_get"}, {"args", {{"name", "site"}, {"id", 1}}}},
           {{"tool", "overview"}, {"args", json::object()}},
           {{"tool", "ingress_status"}, {"args", json::object()}},
       }))) {
    r.push_back(one);
  }
  ASSERT_EQ(r.size(), 12U);
  for (const auto& one : r) ASSERT_FALSE(one["isError"].get<bool>()) << one.dump();
  EXPECT_EQ(answer(r[1])["deployment"]["action"], "domains");
  auto view = answer(r[2])["services"]["web"];
  EXPECT_EQ(view["managed"], json::parse(R"([{"host":"site.example.com","port":80}])")) << view.dump();
  EXPECT_EQ(view["file"], json::array());
  EXPECT_EQ(answer(r[3]), json({{"ok", true}}));
  EXPECT_EQ(answer(r[6])["deployment"]["action"], "rollback");
  auto history = answer(r[8]);
  std::vector<std::string> actions;
  for (const auto& dep : history["deployments"]) actions.push_back(dep["action"]);
  EXPECT_EQ(actions, (std::vector<std::string>{"rollback", "rollback", "domains", "deploy"})) << history.dump();
  EXPECT_TRUE(history["current"].is_number() || history["current"].is_null()) << history.dump();
  auto first = answer(r[9]);
  EXPECT_EQ(first["source"], kWeb);
  EXPECT_TRUE(first["log"].is_string());
  EXPECT_EQ(answer(r[10])["stacks"][0]["name"], "site");
  EXPECT_EQ(answer(r[11])["enabled"], false);

  // Recent lines, and an event wait that wakes on the next change.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto logs = answer(mcp(json::array({{{"tool", "stack_logs"},
                                         {"args", {{"name", "site"}, {"service", "web"}, {"since", "10m"}}}}}))[0]);
    bool seen = false;
    for (const auto& [_, text] : logs["logs"].items()) seen = seen || text.get<std::string>().find("serving") != std::string::npos;
    if (seen) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << logs.dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  auto seq = answer(mcp(json::array({{{"tool", "events"}, {"args", {{"limit", 1}}}}}))[0])["seq"].get<std::uint64_t>();
  auto waiting = std::async(std::launch::async, [&] {
    return answer(mcp(json::array({{{"tool", "events"}, {"args", {{"since", seq}, {"wait", 30}}}}}))[0]);
  });
  // The wait is under way before the change that ends it.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto started = std::chrono::steady_clock::now();
  (void)answer(change({{"tool", "stack_redeploy"}, {"args", {{"name", "site"}, {"service", "web"}}}}));
  auto woke = waiting.get();
  EXPECT_FALSE(woke["events"].empty()) << woke.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));

  // server_status is the platform's (the local socket's) to read.
  auto server = local("server_status", json::object());
  ASSERT_EQ(server.status, 200) << server.body;
  EXPECT_TRUE(json::parse(server.body)["result"].contains("routes"));

  auto removed = answer(mcp(json::array({{{"tool", "stack_remove"}, {"args", {{"name", "site"}}}}}))[0]);
  EXPECT_EQ(removed, json({{"ok", true}, {"secrets_removed", {"site_key"}}}));
  auto ls = local("secret_list", json::object());
  ASSERT_EQ(ls.status, 200) << ls.body;
  EXPECT_EQ(ls.body.find("site_key"), std::string::npos) << ls.body;
}

TEST_F(StackServe, AViewerReadsButChangesNothing) {
  ASSERT_EQ(local("stack_deploy", {{"name", "site"}, {"compose", kWeb}, {"secrets", {{"key", "k"}}}}).status, 200);
  auto r = mcp(json::array({
                   {{"tool", "stack_deployments"}, {"args", {{"name", "site"}}}},
                   {{"tool", "stack_logs"}, {"args", {{"name", "site"}, {"service", "web"}}}},
                   {{"tool", "overview"}, {"args", json::object()}},
                   {{"tool", "events"}, {"args", json::object()}},
                   {{"tool", "stack_domains_set"},
                    {"args", {{"name", "site"}, {"service", "web"}, {"domains", json::array()}}}},
                   {{"tool", "stack_scale"}, {"args", {{"name", "site"}, {"service", "web"}, {"replicas", 2}}}},
                   {{"tool", "stack_remove"}, {"args", {{"name", "site"}}}},
               }),
               viewer_token_);
  ASSERT_EQ(r.size(), 7U);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(r[i]["isError"].get<bool>()) << r[i].dump();
  EXPECT_EQ(answer(r[0])["deployments"].size(), 1U);
  for (const char* tool : {"stack_domains_set", "stack_scale", "stack_remove"}) {
    const auto& got = r[tool == std::string("stack_domains_set") ? 4 : tool == std::string("stack_scale") ? 5 : 6];
    EXPECT_TRUE(got["isError"].get<bool>()) << got.dump();
    EXPECT_NE(got["text"].get<std::string>().find(
                  fmt::format("{} changes things or reads secrets; a viewer in org default only reads", tool)),
              std::string::npos)
        << got.dump();
  }
  auto status = json::parse(local("stack_status", {{"name", "site"}}).body)["result"];
  EXPECT_EQ(status["name"], "site");
}

TEST_F(StackServe, AKillDuringARollbackLeavesItsRecordFollowedAgain) {
  // The earlier definition never comes up, so rolling back to it leaves
  // the rollout running.
  std::string never = "services:\n  app:\n    image: base\n    command: [\"false\"]\n";
  std::string good = "services:\n  app:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n";
  ASSERT_EQ(local("stack_deploy", {{"name", "app"}, {"compose", never}}).status, 200);
  auto second = local("stack_deploy", {{"name", "app"}, {"compose", good}, {"wait", true}, {"timeout", "3m"}});
  ASSERT_EQ(second.status, 200) << second.body;
  kyv_core::stack::deployments::StackMeta meta(serve_.state());
  const auto org = kyv_core::org::OrgId::default_org();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (meta.deployment(org, "app", 2).status != kyv_core::stack::deployments::Status::Done) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  auto back = local("stack_rollback", {{"name", "app"}});
  ASSERT_EQ(back.status, 200) << back.body;
  auto id = json::parse(back.body)["result"]["deployment"]["id"].get<std::uint64_t>();
  EXPECT_EQ(json::parse(back.body)["result"]["deployment"]["status"], "deploying");
  serve_.stop(SIGKILL);
  ASSERT_TRUE(serve_.start()) << serve_.err();
  auto listed = local("stack_deployments", {{"name", "app"}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto result = json::parse(listed.body)["result"];
  EXPECT_EQ(result["deployments"][0]["id"], id);
  EXPECT_NE(result["deployments"][0]["status"], "done");
  EXPECT_TRUE(followed_again(meta.deployment(org, "app", id)));
  EXPECT_EQ(result["current"], 2);
}

std::uint64_t rss_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// A replica that prints one 20 MiB line: its log read keeps the journal's
// last 4 MiB, and the daemon's memory stays near where it was.
TEST_F(StackServe, AOneLineFloodIsReadAsItsTail) {
  // Freed memory counts as free here: the sanitizer's quarantine would
  // otherwise hold every chunk the read went through.
  serve_.stop();
  std::string asan = ::getenv("ASAN_OPTIONS") ? ::getenv("ASAN_OPTIONS") : "";
  ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
  bool started = serve_.start();
  if (asan.empty()) {
    ::unsetenv("ASAN_OPTIONS");
  } else {
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
  }
  ASSERT_TRUE(started) << serve_.err();
  std::string flood =
      "services:\n  loud:\n    image: base\n    command: [\"sh\", \"-c\", \"echo before; head -c 20971520 /dev/zero | "
      "tr '\\\\000' x; echo; sleep infinity\"]\n";
  auto deployed = local("stack_deploy", {{"name", "loud"}, {"compose", flood}, {"wait", true}, {"timeout", "3m"}});
  ASSERT_EQ(deployed.status, 200) << deployed.body;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    auto last = local("stack_logs", {{"name", "loud"}, {"service", "loud"}, {"tail", 1}});
    ASSERT_EQ(last.status, 200) << last.body.substr(0, 500);
    if (last.body.size() > (std::size_t{1} << 20)) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << last.body.substr(0, 500);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  std::uint64_t before = rss_kib(serve_.pid());
  auto both = local("stack_logs", {{"name", "loud"}, {"service", "loud"}, {"tail", 2}});
  ASSERT_EQ(both.status, 200) << both.body.substr(0, 500);
  std::uint64_t after = rss_kib(serve_.pid());
  auto logs = json::parse(both.body)["result"]["logs"];
  ASSERT_EQ(logs.size(), 1U);
  std::string text = logs.begin()->get<std::string>();
  EXPECT_LE(text.size(), std::size_t{4} << 20);
  EXPECT_GT(text.size(), std::size_t{3} << 20);
  EXPECT_EQ(text.find("before"), std::string::npos);
  EXPECT_EQ(text.find_first_not_of("x\n"), std::string::npos) << text.substr(0, 100);
  EXPECT_LE(after, before + 16 * 1024) << "RSS " << before << " KiB before, " << after << " KiB after";
}

}  // namespace

// Notifications through kyv serve on the simulator: the eight tools, a
// signed webhook channel and an e-mail channel on aiosmtpd receiving the
// controller's events, retries, and deliveries a killed daemon left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "kyv_core/rpc.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/store.h"
#include "kyv_server/auth/store.h"
#include "serve_support.h"
#include "support/notify_peers.h"
#include "support/paths.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
namespace peers = kyv_test::notify;
using daemon_test::Curl;
using daemon_test::Serve;
using nlohmann::json;
using ::testing::HasSubstr;

class NotifyServe : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
      auto acme = kyv_core::org::OrgId::parse("acme");
      store->ensure_org(acme);
      auto owner = store->create_user("owner@example.com", "owner", std::nullopt, false);
      store->set_member(acme, owner.id, kyv_server::auth::Role::Owner);
      owner_token_ = store->create_api_token_scoped(owner.id, acme, "t", std::nullopt, {}).secret;
      auto admin = store->create_user("platform@example.com", "platform", std::nullopt, true);
      admin_token_ = store->create_api_token_scoped(admin.id, std::nullopt, "t", std::nullopt, {}).secret;
    }
    fs::create_directories(serve_.state() / "dns");
    bind_db();  // the controller takes up the stored stacks at start
    ASSERT_TRUE(serve_.start()) << serve_.err();
  }

  Curl local(const std::string& tool, const json& args) const {
    return serve_.curl_unix("POST", "/api/v1/tools/" + tool, args.dump());
  }
  json ok(const std::string& tool, const json& args) const {
    auto r = local(tool, args);
    EXPECT_EQ(r.status, 200) << tool << ": " << r.body;
    return r.status == 200 ? json::parse(r.body)["result"] : json();
  }
  std::string refusal(const std::string& tool, const json& args) const {
    auto r = local(tool, args);
    EXPECT_NE(r.status, 200) << tool << ": " << r.body;
    return json::parse(r.body).value("message", "");
  }
  void secret(const std::string& name, const std::string& value) const {
    ok("secret_set", {{"name", name}, {"value", kyv_core::rpc::b64_encode(value)}});
  }
  // A stack stored under the state root that binds the org secret "db".
  void bind_db() const {
    auto def = kyv_core::stack::StackDef::from_json_value(
        {{"name", "web"},
         {"org", "default"},
         {"file",
          {{"services", {{"app", {{"image", "base"}, {"secrets", json::array({"db"})}, {"deploy", {{"replicas", 0}}}}}}},
           {"secrets", {{"db", {{"name", "db"}, {"on_change", "restart"}}}}}}},
         {"base_dir", "/srv"},
         {"deployed_at", 1},
         {"secrets", {{"db", {{"name", "db"}, {"driver", "local"}, {"version", 1}}}}}});
    kyv_core::stack::Store::open(serve_.state()).save(def);
  }
  json sdk(const std::string& script, const std::string& token, const std::string& arg) const {
    auto run = kyv_test::run_command(fmt::format("cd {} && node {} http://127.0.0.1:{}/mcp {} {} 2>&1",
                                                 daemon_test::sdk_dir().string(), script, serve_.port(), token, arg));
    EXPECT_EQ(run.status, 0) << run.out;
    return json::parse(run.out.substr(run.out.rfind("\n{") == std::string::npos ? 0 : run.out.rfind("\n{") + 1));
  }

  kyv_test::Sim sim_;
  Serve serve_{sim_};
  std::string owner_token_, admin_token_;
};

TEST_F(NotifyServe, TheEightToolsAsListed) {
  auto listed = sdk("tools.mjs", admin_token_, "notification_")["tools"];
  if (std::getenv("KYV_WRITE_GOLDEN")) {
    std::ofstream(kyv_test::source_dir() / "tests/kyv_daemon/notify_tools.golden.json") << listed.dump(2) << "\n";
    return;
  }
  std::ifstream in(kyv_test::source_dir() / "tests/kyv_daemon/notify_tools.golden.json");
  json golden = json::parse(in);
  EXPECT_EQ(listed, golden) << listed.dump(2);
}

TEST_F(NotifyServe, ArgumentsSettingsAndRights) {
  auto threads = serve_.threads();
  EXPECT_NE(std::find(threads.begin(), threads.end(), "kyv-notify"), threads.end());
  secret("hook.url", "http://127.0.0.1:9/in");
  auto created = ok("notification_channel_create",
                    {{"name", "hook"}, {"provider", {{"type", "webhook"}, {"url_secret", "hook.url"}}}, {"enabled", nullptr}});
  EXPECT_EQ(created["rules"], json::parse(R"([{"events":["*"]}])"));
  EXPECT_EQ(created["enabled"], true);
  EXPECT_THAT(refusal("notification_channel_create",
                      {{"org", 7}, {"name", "x"}, {"provider", {{"type", "webhook"}, {"url_secret", "hook.url"}}}}),
              HasSubstr("bad arguments: org: invalid type: integer `7`, expected a string"));
  EXPECT_THAT(refusal("notification_channel_create", {{"name", "x"}, {"provider", {{"type", "webhook"}, {"url_secret", "hook.url"}}}, {"colour", 1}}),
              HasSubstr("bad arguments: unknown argument `colour`"));
  EXPECT_THAT(refusal("notification_channel_create", {{"name", "x"}}), HasSubstr("bad arguments: missing field `provider`"));
  EXPECT_THAT(refusal("notification_channel_list", {{"org", 7}}), HasSubstr("bad arguments: org: "));
  auto listed = ok("notification_channel_list", json::object());
  ASSERT_EQ(listed["channels"].size(), 1u);
  EXPECT_EQ(listed["channels"][0]["last_delivery"], nullptr);
  EXPECT_EQ(refusal("notification_channel_get", json::object()), "bad arguments: missing field `name`");
  EXPECT_EQ(refusal("notification_channel_get", {{"name", ""}}), "name is required");

  for (int i = 0; i < 3; ++i) ok("notification_test", {{"name", "hook"}});  // each fails: nothing listens there
  struct Limit {
    json limit;
    std::size_t want;
  } limits[] = {{0, 0u}, {1000, 3u}, {1, 1u}};
  for (const auto& l : limits) {
    EXPECT_EQ(ok("notification_deliveries", {{"name", "hook"}, {"limit", l.limit}})["deliveries"].size(), l.want)
        << l.limit.dump();
  }

  auto refused = serve_.curl_tcp("POST", "/api/v1/tools/notification_settings",
                                 {"Authorization: Bearer " + owner_token_}, R"({"allow_private_targets": true})");
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(json::parse(refused.body).value("message", ""), "forbidden: notification_settings is for platform admins");
  EXPECT_THAT(refusal("notification_settings", {{"allow_private_targets", "yes"}}),
              HasSubstr("bad arguments: allow_private_targets: "));
  for (const json& limit : {json("3"), json(-2)}) {
    EXPECT_THAT(refusal("notification_deliveries", {{"name", "hook"}, {"limit", limit}}), HasSubstr("bad arguments: limit: "));
  }
  EXPECT_EQ(ok("notification_settings", {{"allow_private_targets", true}}), json::parse(R"({"allow_private_targets":true})"));
  EXPECT_THAT(serve_.err(), HasSubstr("kyv serve: notify: private targets allowed by local"));
  EXPECT_EQ(ok("notification_channel_delete", {{"name", "hook"}}), json::parse(R"({"ok":true})"));
  EXPECT_EQ(refusal("notification_deliveries", {{"name", "hook"}}), "notification channel hook not found");
}

TEST_F(NotifyServe, EventsArriveSignedAndAsMailAndInterruptedRetriesAreFailedAfterAKill) {
  peers::Http hook("sign-me");
  peers::Smtp mail("plain", "none");
  ok("notification_settings", {{"allow_private_targets", true}});
  secret("hook.url", hook.url("/ok"));
  secret("hook.key", "sign-me");
  ok("notification_channel_create",
     {{"name", "hook"},
      {"provider", {{"type", "webhook"}, {"url_secret", "hook.url"}, {"signing_secret", "hook.key"}}},
      {"rules", json::array({{{"events", json::array({"secret.*", "test"})}}})}});
  ok("notification_channel_create",
     {{"name", "mail"},
      {"provider", {{"type", "email"}, {"host", "127.0.0.1"}, {"port", mail.port()}, {"tls", "none"},
                    {"from", "kyv@example.com"}, {"to", json::array({"ops@example.com"})}}},
      {"rules", json::array({{{"events", json::array({"secret.rotated"})}}})}});
  EXPECT_EQ(ok("notification_test", {{"name", "hook"}})["status"], "sent");
  auto t = ok("notification_test", {{"name", "mail"}});
  EXPECT_EQ(t["status"], "sent") << t.dump();

  secret("db", "v1");
  secret("db", "v2");
  auto rotated = [&](const json& records) {
    std::size_t n = 0;
    for (const auto& r : records) {
      auto body = json::parse(r["body"].get<std::string>());
      if (body["kind"] == "secret.rotated") ++n;
    }
    return n;
  };
  ASSERT_TRUE(kyv_test::eventually([&] { return rotated(hook.records()) == 1 && mail.messages().size() == 2; }))
      << serve_.err();
  for (const auto& r : hook.records()) {
    EXPECT_EQ(r["signature"], "ok");
    EXPECT_TRUE(r["order_ok"].get<bool>()) << r.dump();
    EXPECT_TRUE(r["key_order_ok"].get<bool>()) << r.dump();
  }
  auto m = mail.messages().back();
  EXPECT_EQ(m["subject"], "[kyv] secret.rotated default/web/app");
  EXPECT_THAT(m["body"].get<std::string>(), HasSubstr("\n\nlevel: info\norg: default\nstack: web\nservice: app\nat: "));
  auto list = ok("notification_channel_list", json::object());
  ASSERT_EQ(list["channels"].size(), 2u);
  EXPECT_EQ(list["channels"][0]["last_delivery"]["kind"], "secret.rotated");
  EXPECT_EQ(list["channels"][0]["last_delivery"]["status"], "sent");
  auto ds = ok("notification_deliveries", {{"name", "mail"}})["deliveries"];
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0]["kind"], "secret.rotated");
  EXPECT_EQ(ds[1]["test"], true);

  // A receiver that keeps failing: the delivery waits to be retried when the
  // daemon is killed, and reads failed after the restart.
  secret("down.url", hook.url("/s/503"));
  ok("notification_channel_create", {{"name", "down"}, {"provider", {{"type", "webhook"}, {"url_secret", "down.url"}}},
                                     {"rules", json::array({{{"events", json::array({"secret.rotated"})}}})}});
  secret("db", "v3");
  ASSERT_TRUE(kyv_test::eventually([&] {
    auto d = ok("notification_deliveries", {{"name", "down"}})["deliveries"];
    return !d.empty() && d[0]["status"] == "retrying";
  }));
  auto before = ok("notification_deliveries", {{"name", "down"}})["deliveries"][0];
  EXPECT_EQ(before["http_status"], 503);
  EXPECT_EQ(before["error"], "webhook answered HTTP 503: scripted 503");
  serve_.stop(SIGKILL);
  ASSERT_TRUE(serve_.start()) << serve_.err();
  auto after = ok("notification_deliveries", {{"name", "down"}})["deliveries"][0];
  EXPECT_EQ(after["id"], before["id"]);
  EXPECT_EQ(after["status"], "failed");
  EXPECT_EQ(after["error"], "interrupted: the daemon stopped during it");
  EXPECT_TRUE(after.contains("finished_at"));
}

// One app deployment reaches each channel whose rule names its app, its
// project or its stack once; a rule on another project takes nothing.
TEST_F(NotifyServe, RulesOnAnAppItsProjectAndItsStackEachTakeTheDeployment) {
  sim_.add_image({"base"});
  peers::Http hook;
  ok("notification_settings", {{"allow_private_targets", true}});
  secret("hook.url", hook.url("/ok"));
  struct Case {
    std::string channel;
    json rule;
    std::size_t deliveries;
  } cases[] = {
      {"by-app", {{"apps", {"api"}}}, 1},
      {"by-project", {{"projects", {"shop"}}}, 1},
      {"by-stack", {{"stacks", {"shop-production"}}}, 1},
      {"by-other-project", {{"projects", {"other"}}}, 0},
  };
  for (auto& c : cases) {
    c.rule["events"] = {"deploy.succeeded"};
    ok("notification_channel_create", {{"name", c.channel},
                                       {"provider", {{"type", "webhook"}, {"url_secret", "hook.url"}}},
                                       {"rules", json::array({c.rule})}});
  }
  ok("project_create", {{"name", "shop"}});
  ok("app_create", {{"name", "api"}, {"project", "shop"}, {"source", {{"image", "base"}}}, {"command", {"sleep", "infinity"}}});
  auto deployed = ok("app_deploy", {{"name", "api"}, {"wait", true}, {"timeout", "120s"}});
  ASSERT_EQ(deployed["deployment"]["status"], "done") << deployed.dump();
  auto count = [&](const std::string& channel) {
    std::size_t n = 0;
    const json listed = ok("notification_deliveries", {{"name", channel}});
    for (const auto& d : listed["deliveries"]) {
      n += d["kind"] == "deploy.succeeded" && d["status"] == "sent";
    }
    return n;
  };
  ASSERT_TRUE(kyv_test::eventually([&] { return count("by-app") == 1 && count("by-project") == 1 && count("by-stack") == 1; }))
      << serve_.err();
  for (const auto& c : cases) {
    EXPECT_EQ(count(c.channel), c.deliveries) << c.channel;
    EXPECT_EQ(ok("notification_deliveries", {{"name", c.channel}})["deliveries"].size(), c.deliveries) << c.channel;
  }
}

}  // namespace

namespace {

// The metrics history runs in the daemon and metrics_query reads it; the
// audit tools page through the log the daemon appends to; host_monitor
// shows this host.
TEST_F(NotifyServe, MetricsAndAuditToolsThroughServe) {
  auto threads = serve_.threads();
  EXPECT_NE(std::find(threads.begin(), threads.end(), "kyv-metrics-his"), threads.end());
  const json a = ok("metrics_query", {{"metric", "cpu"}, {"stack", "web"}, {"to", 7200}});
  EXPECT_EQ(a["from"], 3600);
  EXPECT_EQ(a["to"], 7200);
  EXPECT_EQ(refusal("metrics_query", {{"metric", "cpu"}, {"range", "0s"}}), "from must be before to");
  secret("audit.probe", "x");
  const json page = ok("audit_list", {{"action", "secret_set"}, {"limit", 1}});
  ASSERT_EQ(page["entries"].size(), 1u) << page.dump();
  EXPECT_EQ(page["entries"][0]["action"], "secret_set");
  EXPECT_EQ(page["next_before"], page["entries"][0]["id"]);
  EXPECT_EQ(ok("audit_verify", json::object())["ok"], true);
  EXPECT_TRUE(ok("history_query", {{"source", "marker"}})["items"].is_array());
  // The host monitor answers the unix socket's user with this host's card.
  const json top = ok("host_monitor", {{"range", 3600}});
  ASSERT_EQ(top["servers"].size(), 1u) << top.dump();
  EXPECT_EQ(top["servers"][0]["local"], true);
  EXPECT_EQ(top["server"], top["servers"][0]["name"]);
  EXPECT_EQ(top["monitor"]["history"]["step"], 12);
  EXPECT_EQ(top["monitor"]["host"]["kyv"], KYV_VERSION);
}

}  // namespace

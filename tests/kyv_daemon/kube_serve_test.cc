// The instance-view tools reached through `kyv serve` on the simulator:
// REST over TCP with a member's, a viewer's and a read token's
// credentials, the argument aliases of the request hooks, and the audit
// rows the calls leave in audit.db.
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_server/auth/store.h"
#include "serve_support.h"
#include "support/sim.h"

namespace {

using daemon_test::Curl;
using daemon_test::Serve;
using kyv_server::auth::Role;
using nlohmann::json;

const char* const kShop =
    "services:\n"
    "  web:\n"
    "    image: base\n"
    "    command: [\"sleep\", \"infinity\"]\n"
    "    environment:\n"
    "      PORT: \"8080\"\n";

class KubeServe : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.add_image({"base"});
    sim_.add_image({"debian/12"});
    {
      auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
      auto def = kyv_core::org::OrgId::default_org();
      store->ensure_org(def);
      for (auto [who, role] : {std::pair{"viewer", Role::Viewer}, std::pair{"member", Role::Member}}) {
        auto u = store->create_user(std::string(who) + "@example.com", who, std::nullopt, false);
        store->set_member(def, u.id, role);
        tokens_[who] = store->create_api_token_scoped(u.id, def, "t", std::nullopt, {}).secret;
        if (std::string(who) == "member") {
          tokens_["read"] = store->create_api_token_scoped(u.id, def, "r", std::nullopt, {"read"}).secret;
        }
      }
    }
    ASSERT_TRUE(serve_.start({"--audit-all"})) << serve_.err();
  }

  Curl as(const std::string& who, const std::string& tool, const json& args) const {
    return serve_.curl_tcp("POST", "/api/v1/tools/" + tool, {"Authorization: Bearer " + tokens_.at(who)}, args.dump());
  }
  json ok(const std::string& who, const std::string& tool, const json& args) const {
    auto c = as(who, tool, args);
    EXPECT_EQ(c.status, 200) << tool << ": " << c.body;
    return json::parse(c.body)["result"];
  }
  static std::string message(const Curl& c) { return json::parse(c.body).value("message", ""); }

  kyv_test::Sim sim_;
  Serve serve_{sim_};
  std::map<std::string, std::string> tokens_;
};

TEST_F(KubeServe, AMemberSeesRunsCopiesAndReplaces) {
  ok("member", "stack_deploy", {{"name", "shop"}, {"compose", kShop}, {"wait", true}, {"timeout", "2m"}});
  ok("member", "sandbox_create", {{"spec", {{"container_name", "box"}, {"image", "debian/12"}}}});

  // The sampler shows the sandbox within a few of its rounds.
  std::map<std::string, std::string> kinds;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    kinds.clear();
    const json listed = ok("member", "instance_list", json::object());
    for (const auto& r : listed["instances"]) kinds[r["name"]] = r["kind"];
    if (kinds.contains("box") && kinds.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(kinds["box"], "sandbox");
  std::string replica;
  for (const auto& [n, k] : kinds)
    if (k == "stack") replica = n;
  ASSERT_FALSE(replica.empty());

  auto got = ok("member", "instance_get", {{"name", replica}});
  EXPECT_EQ(got["env_names"], json({"PORT"}));
  EXPECT_EQ(got["stack"], "shop");
  EXPECT_TRUE(got["history"].is_array()) << got["history"].dump();
  EXPECT_EQ(got.dump().find("8080"), std::string::npos);

  auto ls = ok("member", "stack_exec", {{"name", "shop"}, {"service", "web"}, {"argv", {"ls", "/"}}});
  EXPECT_EQ(ls["exit_code"], 0);
  EXPECT_NE(ls["stdout"].get<std::string>().find("etc"), std::string::npos);
  EXPECT_EQ(ok("member", "instance_exec", {{"name", "box"}, {"argv", {"ls", "/"}}})["exit_code"], 0);
  // `command` as a string runs through sh -c.
  EXPECT_EQ(ok("member", "instance_exec", {{"name", "box"}, {"command", "echo hi"}})["stdout"], "hi\n");
  // `app` stands for `name`: the apps service knows no app here.
  EXPECT_EQ(message(as("member", "app_logs", {{"app", "web"}})), "app web in org default not found");

  ok("member", "instance_file_write", {{"name", "box"}, {"path", "/srv/note"}, {"content", "marked-content"}});
  EXPECT_EQ(ok("member", "instance_file_read", {{"name", "box"}, {"path", "/srv/note"}})["content"], "marked-content");
  auto secrets = as("member", "instance_file_write", {{"name", "box"}, {"path", "/var/run/secrets/x"}, {"content", "x"}});
  EXPECT_EQ(secrets.status, 403) << secrets.body;
  EXPECT_NE(message(secrets).find("/run/secrets is where kyv delivers secrets"), std::string::npos);

  ok("member", "instance_exec",
     {{"name", "box"}, {"argv", {"cat"}}, {"stdin", "h\xc3\xa9"}, {"env", {{"B", "marked-env"}, {"A", "x"}}}});
  EXPECT_EQ(serve_.sql("SELECT json_extract(details, '$.stdin_bytes') || '|' || json_extract(details, '$.env_keys') "
                       "FROM audit WHERE action = 'instance_exec' AND outcome = 'ok' AND details LIKE '%stdin_bytes%'"),
            "3|[\"A\",\"B\"]\n");
  EXPECT_EQ(serve_.sql("SELECT json_extract(details, '$.bytes') || '|' || json_extract(details, '$.path') FROM audit "
                       "WHERE action = 'instance_file_write' AND outcome = 'ok'"),
            "14|/srv/note\n");
  EXPECT_EQ(serve_.sql("SELECT count(*) FROM audit WHERE action = 'instance_list' AND "
                       "json_extract(details, '$.read_only') = 1") == "0\n",
            false);
  EXPECT_EQ(serve_.sql("SELECT count(*) FROM audit WHERE details LIKE '%marked-%'"), "0\n");

  auto replaced = ok("member", "instance_restart", {{"name", replica}, {"wait", true}, {"timeout", "2m"}});
  EXPECT_EQ(replaced["deleted"], replica);
  ASSERT_TRUE(replaced["replacement"].is_object()) << replaced.dump();
  EXPECT_NE(replaced["replacement"]["name"], replica);
  EXPECT_EQ(serve_.stop(), 0);
}

// A sandbox made a moment ago, before the sampler's next round, is listed
// and described from incusd with its state.
TEST_F(KubeServe, ASandboxIsListedAndDescribedTheMomentItIsMade) {
  for (const char* name : {"fresh-a", "fresh-b", "fresh-c"}) {
    ok("member", "sandbox_create", {{"spec", {{"container_name", name}, {"image", "debian/12"}}}});
    const json listed = ok("member", "instance_list", json::object());
    json row;
    for (const auto& r : listed["instances"]) {
      if (r["name"] == name) row = r;
    }
    ASSERT_TRUE(row.is_object()) << name << ": " << listed.dump();
    EXPECT_EQ(row["kind"], "sandbox") << row.dump();
    EXPECT_EQ(row["status"], "Running") << row.dump();
    EXPECT_EQ(row["type"], "container") << row.dump();
    const json got = ok("member", "instance_get", {{"name", name}});
    EXPECT_EQ(got["status"], "Running") << got.dump();
    EXPECT_EQ(got["kind"], "sandbox") << got.dump();
  }
}

TEST_F(KubeServe, ViewersAndReadTokensAreRefused) {
  ok("member", "sandbox_create", {{"spec", {{"container_name", "box"}, {"image", "debian/12"}}}});
  struct Case {
    std::string tool;
    json args;
  };
  const std::vector<Case> cases = {
      {"app_exec", {{"name", "web"}, {"argv", {"ls"}}}},
      {"stack_exec", {{"name", "shop"}, {"service", "web"}, {"argv", {"ls"}}}},
      {"instance_exec", {{"name", "box"}, {"argv", {"ls"}}}},
      {"app_restart", {{"name", "web"}}},
      {"app_scale", {{"name", "web"}, {"replicas", 1}}},
      {"instance_restart", {{"name", "box"}}},
      {"instance_file_read", {{"name", "box"}, {"path", "/etc/hostname"}}},
      {"instance_file_write", {{"name", "box"}, {"path", "/srv/x"}, {"content", "x"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as("viewer", c.tool, c.args).status, 403) << c.tool;
  }
  EXPECT_EQ(as("viewer", "instance_list", json::object()).status, 200);
  EXPECT_EQ(as("read", "instance_file_read", {{"name", "box"}, {"path", "/etc/hostname"}}).status, 403);
  EXPECT_NE(as("member", "instance_file_read", {{"name", "box"}, {"path", "/etc/hostname"}}).status, 403);
  EXPECT_EQ(serve_.stop(), 0);
}

}  // namespace

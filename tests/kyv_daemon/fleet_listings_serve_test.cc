// The fleet's listings through `kyv serve`'s router: a control plane and two
// agents, each daemon on its own simulator, called as the local user on the
// control plane's socket and as an org member with a token over TCP.
#include <gtest/gtest.h>

#include <fstream>

#include "kyv_core/error.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/servers.h"
#include "fleet_box.h"
#include "serve_support.h"
#include "support/local_server.h"
#include "support/poll.h"

namespace {

namespace servers = kyv_server::servers;
using kyv_core::error::Error;
using kyv_core::org::OrgId;
using nlohmann::json;

class FleetListingsServe : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fleet = servers::Servers::open(control_.state());
    for (daemon_test::FleetBox* b : {&a_, &b_}) ASSERT_TRUE(b->enroll(*fleet));
    {
      auto store = kyv_server::auth::AuthStore::open_with(control_.state() / "kyv.db", {});
      store->ensure_org(OrgId::parse("acme"));
      const auto m = store->create_user("member@example.com", "member", std::nullopt, false);
      store->set_member(OrgId::parse("acme"), m.id, kyv_server::auth::Role::Member);
      member_ = store->create_api_token_scoped(m.id, OrgId::parse("acme"), "t", std::nullopt, {}).secret;
    }
    ASSERT_TRUE(control_.start()) << control_.err();
  }

  json ok(const std::string& tool, const json& args) const {
    const auto c = control_.curl_unix("POST", "/api/v1/tools/" + tool, args.dump());
    const json body = json::parse(c.body, nullptr, false);
    EXPECT_EQ(c.status, 200) << tool << ": " << c.body;
    return body.is_object() ? body.value("result", json()) : json();
  }
  json as_member(const std::string& tool, const json& args) const {
    const auto c = control_.curl_tcp("POST", "/api/v1/tools/" + tool, {"Authorization: Bearer " + member_}, args.dump());
    const json body = json::parse(c.body, nullptr, false);
    EXPECT_EQ(c.status, 200) << tool << ": " << c.body;
    return body.is_object() ? body.value("result", json()) : json();
  }
  // (server, org, name) of each stack.
  static std::set<std::tuple<std::string, std::string, std::string>> stacks(const json& answer) {
    std::set<std::tuple<std::string, std::string, std::string>> out;
    for (const auto& s : answer.value("stacks", json::array())) {
      out.emplace(s.value("server", ""), s.value("org", ""), s.value("name", ""));
    }
    return out;
  }

  static constexpr const char* kOne = "services:\n  web:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n";
  kyv_test::Sim control_sim_;
  daemon_test::Serve control_{control_sim_};
  daemon_test::FleetBox a_{"a"};
  daemon_test::FleetBox b_{"b"};
  std::string member_;
};

TEST_F(FleetListingsServe, ListingsThroughTheRouterMergeEveryServerForWhatTheCallerMayRead) {
  control_sim_.add_image({"base"});
  ok("org_create", {{"org", "acme"}, {"server", "a"}});
  ok("org_create", {{"org", "beta"}, {"server", "b"}});
  ok("stack_deploy", {{"name", "home"}, {"compose", kOne}});
  ok("stack_deploy", {{"org", "acme"}, {"name", "shop"}, {"compose", kOne}});
  ok("stack_deploy", {{"org", "beta"}, {"name", "blog"}, {"compose", kOne}});

  using Rows = std::set<std::tuple<std::string, std::string, std::string>>;
  EXPECT_EQ(stacks(ok("stack_list", json::object())),
            (Rows{{"", "default", "home"}, {"a", "acme", "shop"}, {"b", "beta", "blog"}}));
  const json orgs = ok("org_list", json::object());
  std::map<std::string, json> by_name;
  for (const auto& o : orgs["orgs"]) by_name[o["name"]] = o;
  EXPECT_EQ(by_name["acme"]["server"], "a") << orgs;
  EXPECT_EQ(by_name["acme"]["members"], 1) << orgs;
  EXPECT_EQ(by_name["acme"]["placement"], (json{{"kind", "server"}, {"server", "a"}, {"isolation", "own-host"}}));
  EXPECT_EQ(by_name["default"]["placement"],
            (json{{"kind", "local"}, {"server", "local"}, {"isolation", "shared-kernel"}}));

  // The member's token reaches a as that member: acme's stack alone.
  EXPECT_EQ(stacks(as_member("stack_list", json::object())), (Rows{{"a", "acme", "shop"}}));
  EXPECT_EQ(stacks(as_member("overview", json::object())), (Rows{{"a", "acme", "shop"}}));
  // b stopped: listed as not answering, a's items still there.
  b_.agent.stop();
  const json down = ok("stack_list", json::object());
  EXPECT_EQ(stacks(down), (Rows{{"", "default", "home"}, {"a", "acme", "shop"}}));
  ASSERT_EQ(down["unreachable"].size(), 1U) << down;
  EXPECT_EQ(down["unreachable"][0]["server"], "b");
}

}  // namespace

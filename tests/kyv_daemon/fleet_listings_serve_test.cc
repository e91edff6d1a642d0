// The fleet's listings through `kyv serve`'s router: a control plane and two
// agents, each daemon on its own simulator, called as the local user on the
// control plane's socket, as an org member and as a platform admin with
// tokens over TCP; and a third server that never answers.
#include <gtest/gtest.h>

#include <fstream>

#include "kyv_core/error.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/servers.h"
#include "fleet_box.h"
#include "serve_support.h"
#include "support/fleet.h"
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
      const auto admin = store->create_user("admin@example.com", "admin", std::nullopt, true);
      admin_ = store->create_api_token_scoped(admin.id, std::nullopt, "t", std::nullopt, {}).secret;
    }
    ASSERT_TRUE(control_.start()) << control_.err();
  }

  // A server that takes connections and never answers, holding the org
  // "gamma" (placed in the fleet's files, as telling it would hang).
  void add_silent_server() {
    control_.stop();
    auto fleet = servers::Servers::open(control_.state());
    const auto pair = fleet->ca().issue_server("silent", "127.0.0.1");
    silent_ = std::make_unique<kyv_test::RawTlsServer>(fleet->ca().cert_pem(), pair,
                                                       [](const std::string&) { return std::nullopt; });
    servers::ServerRecord r;
    r.name = "silent";
    r.address = "127.0.0.1";
    r.port = silent_->port();
    r.fingerprint = servers::pki::fingerprint_pem(pair.first);
    fleet->add_record(r);
    fleet.reset();
    auto st = servers::store::Store::open(control_.state() / "servers");
    st.placement[OrgId::parse("gamma")] = "silent";
    st.save();
    ASSERT_TRUE(control_.start()) << control_.err();
  }

  json as_admin(const std::string& method, const std::string& path, const json& args = nullptr) const {
    const auto c = control_.curl_tcp(method, path, {"Authorization: Bearer " + admin_},
                                     args.is_null() ? "" : args.dump());
    const json body = json::parse(c.body, nullptr, false);
    EXPECT_EQ(c.status, 200) << path << ": " << c.body;
    if (!body.is_object()) return json();
    return body.contains("result") ? body["result"] : body;
  }
  // The servers an answer names as not answering.
  static std::vector<std::string> unanswered(const json& answer) {
    std::vector<std::string> out;
    for (const auto& u : answer.value("unreachable", json::array())) out.push_back(u.value("server", ""));
    return out;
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
  std::unique_ptr<kyv_test::RawTlsServer> silent_;
  std::string member_;
  std::string admin_;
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

// The org lists of `whoami` and the accounts' `me` hold the orgs placed on
// every server beside this host's; a server that does not answer within its
// limit is named, its orgs still listed, and the call still answers.
TEST_F(FleetListingsServe, TheOrgListsHoldEveryServersOrgs) {
  ok("org_create", {{"org", "acme"}, {"server", "a"}});
  ok("org_create", {{"org", "beta"}, {"server", "b"}});
  ok("org_create", {{"org", "local1"}});
  const json all = json::parse(R"(["acme","beta","default","local1"])");
  for (const auto& answer : {as_admin("POST", "/api/v1/tools/whoami", json::object()),
                             as_admin("GET", "/api/v1/auth/me")}) {
    EXPECT_EQ(answer["orgs"], all) << answer;
    EXPECT_EQ(answer["platform_admin"], true);
    EXPECT_FALSE(answer.contains("unreachable")) << answer;
  }
  // A member of an org on a keeps its membership in the list.
  const json member = as_member("whoami", json::object());
  EXPECT_EQ(member["memberships"], json::parse(R"([{"org":"acme","role":"member"}])")) << member;
  EXPECT_EQ(member["orgs"], json::parse(R"(["acme"])"));

  // b stopped: named, beta still listed.
  b_.agent.stop();
  for (const auto& answer : {as_admin("POST", "/api/v1/tools/whoami", json::object()),
                             as_admin("GET", "/api/v1/auth/me")}) {
    EXPECT_EQ(answer["orgs"], all) << answer;
    EXPECT_EQ(unanswered(answer), std::vector<std::string>{"b"}) << answer;
  }
  // Not to a member, whose orgs b holds none of.
  EXPECT_FALSE(as_member("whoami", json::object()).contains("unreachable"));

  // A server that never answers costs the call its limit, not the answer.
  ASSERT_NO_FATAL_FAILURE(add_silent_server());
  const auto began = std::chrono::steady_clock::now();
  const json slow = as_admin("POST", "/api/v1/tools/whoami", json::object());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_EQ(slow["orgs"], json::parse(R"(["acme","beta","default","gamma","local1"])")) << slow;
  EXPECT_EQ(unanswered(slow), (std::vector<std::string>{"b", "silent"})) << slow;
}

}  // namespace

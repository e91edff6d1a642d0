// Published workspace ports through kyv serve on the simulator (inside its
// host-side namespace, as the workspaces' tests run it): the stored list,
// its limits and refusals, and the one-time preview link.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kyv_server/auth/store.h"
#include "serve_support.h"
#include "support/paths.h"

namespace {

using daemon_test::Curl;
using daemon_test::Serve;
using daemon_test::shell_quote;
using kyv_server::auth::Role;
using nlohmann::json;

class PortsServe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's bridges and guests";
    netns_ = sim_.get("/sim/netns").at("path");
    {
      auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
      const auto acme = kyv_core::org::OrgId::parse("acme");
      store->ensure_org(acme);
      for (auto [who, role] : {std::pair{"viewer", Role::Viewer}, std::pair{"member", Role::Member}}) {
        auto u = store->create_user(std::string(who) + "@example.com", who, std::nullopt, false);
        store->set_member(acme, u.id, role);
        tokens_[who] = store->create_api_token_scoped(u.id, acme, "t", std::nullopt, {}).secret;
      }
    }
    serve_.wrapper = {"/usr/bin/nsenter", "--net=" + netns_};
    port_ = kyv_test::free_port();
    ASSERT_TRUE(serve_.start({"--listen", fmt::format("127.0.0.1:{}", port_)}, false)) << serve_.err();
    ASSERT_EQ(local("org_create", {{"org", "acme"}}).status, 200);
    sim_.add_image({"dev-base"}, "container", {{"description", "the dev base"}});
    auto made = local("workspace_create", {{"org", "acme"}});
    ASSERT_EQ(made.status, 200) << made.body << serve_.err();
  }

  Curl local(const std::string& tool, const json& args) const {
    return serve_.curl_unix("POST", "/api/v1/tools/" + tool, args.dump());
  }
  Curl as(const std::string& token, const std::string& tool, const json& args) const {
    auto r = kyv_test::run_command(fmt::format(
        "nsenter --net={} curl -s -X POST -w '\\n%{{http_code}}' -H {} -H 'Content-Type: application/json' "
        "--data-binary {} http://127.0.0.1:{}/api/v1/tools/{}",
        netns_, shell_quote("Authorization: Bearer " + token), shell_quote(args.dump()), port_, tool));
    Curl c;
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return c;
    c.body = r.out.substr(0, nl);
    c.status = std::atoi(r.out.c_str() + nl + 1);
    return c;
  }
  Curl member(const std::string& tool, json args) const {
    args["org"] = "acme";
    return as(tokens_.at("member"), tool, args);
  }
  static json result(const Curl& c) { return json::parse(c.body)["result"]; }
  static std::string message(const Curl& c) { return json::parse(c.body).value("message", ""); }
  // The error's own text, whatever the wire adds for its code.
  static bool says(const Curl& c, const std::string& text) { return message(c).find(text) != std::string::npos; }

  std::vector<int> listed() const {
    auto l = member("workspace_port_list", json::object());
    EXPECT_EQ(l.status, 200) << l.body;
    std::vector<int> out;
    const json r = result(l);
    for (const auto& p : r["ports"]) out.push_back(p["port"].get<int>());
    return out;
  }

  kyv_test::Sim sim_;
  Serve serve_{sim_};
  std::string netns_;
  int port_ = 0;
  std::map<std::string, std::string> tokens_;
};

TEST_F(PortsServe, PortsAreStoredSortedWithinTheLimit) {
  for (int p : {3000, 8080, 5173}) {
    auto r = member("workspace_port_add", {{"port", p}, {"host", "  "}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  auto l = member("workspace_port_list", json::object());
  ASSERT_EQ(l.status, 200) << l.body;
  json list = result(l);
  EXPECT_EQ(list["name"], "workspace");
  EXPECT_EQ(list["org"], "acme");
  EXPECT_EQ(list["ingress"], false);
  EXPECT_EQ(list["preview_domain"], false);
  ASSERT_EQ(list["ports"].size(), 3u) << list.dump();
  json first = list["ports"][0];
  EXPECT_EQ(first["port"], 3000);
  EXPECT_TRUE(first["host"].is_null());
  EXPECT_FALSE(first.contains("auto"));
  EXPECT_FALSE(first.contains("url"));
  EXPECT_EQ(first["preview_host"], "3000-workspace-acme");
  EXPECT_EQ(first["added_by"], "member@example.com (token)") << first.dump();
  EXPECT_GT(first["added_at"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(listed(), (std::vector<int>{3000, 5173, 8080}));

  // Up to 20; a port published again is not a new one.
  for (int p = 9001; p <= 9017; ++p) ASSERT_EQ(member("workspace_port_add", {{"port", p}}).status, 200);
  auto over = member("workspace_port_add", {{"port", 9999}});
  EXPECT_EQ(over.status, 400) << over.body;
  EXPECT_EQ(message(over), "a workspace publishes at most 20 ports");
  auto again = member("workspace_port_add", {{"port", 5173}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(result(again)["message"], "port 5173 of workspace published (kyv's preview only)");
  EXPECT_EQ(listed().size(), 20u);

  auto gone = member("workspace_port_remove", {{"port", 5173}});
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(result(gone), json({{"ok", true}, {"message", "port 5173 of workspace unpublished"}}));
  auto twice = member("workspace_port_remove", {{"port", 5173}});
  EXPECT_EQ(twice.status, 404);
  EXPECT_TRUE(says(twice, "workspace workspace does not publish port 5173")) << twice.body;
  EXPECT_EQ(listed().size(), 19u);
}

TEST_F(PortsServe, Refusals) {
  struct Case {
    std::string tool;
    json args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The port is checked before the workspace is read.
      {"workspace_port_add", {{"name", "nope"}}, 400, "bad arguments: missing field `port`"},
      {"workspace_port_add", {{"name", "nope"}, {"port", 0}}, 400, "port is required: 1-65535"},
      {"workspace_port_remove", {{"name", "nope"}}, 400, "bad arguments: missing field `port`"},
      {"workspace_port_open", {{"name", "nope"}, {"port", 0}}, 400, "port is required: 1-65535"},
      {"workspace_port_add", {{"name", "nope"}, {"port", 3000}}, 404, "org acme has no workspace nope"},
      {"workspace_port_list", {{"name", "nope"}}, 404, "org acme has no workspace nope"},
      {"workspace_port_add",
       {{"port", 3000}, {"host", "web.example.com"}},
       400,
       "this server runs no ingress (kyv serve --ingress-http/--ingress-https/--ingress-tunnels): publish the port "
       "without a host and preview it through kyv"},
      {"workspace_port_open", {{"port", 4000}}, 404, "workspace workspace does not publish port 4000: workspace_port_add first"},
      {"workspace_port_remove", {{"port", 4000}}, 404, "workspace workspace does not publish port 4000"},
  };
  for (const auto& c : cases) {
    auto r = member(c.tool, c.args);
    EXPECT_EQ(r.status, c.status) << c.tool << " " << c.args.dump() << ": " << r.body;
    EXPECT_TRUE(says(r, c.message)) << c.tool << " " << c.args.dump() << ": " << r.body;
  }
  // Each tool takes only what it publishes: a host is for publishing, an
  // origin for opening.
  for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
           {"workspace_port_add", {{"port", 3000}, {"nope", 1}}},
           {"workspace_port_add", {{"port", 3000}, {"origin", "http://localhost:8080"}}},
           {"workspace_port_remove", {{"port", 3000}, {"host", "web.example.com"}}},
           {"workspace_port_list", {{"port", 3000}}}}) {
    auto bad = member(tool, args);
    EXPECT_EQ(bad.status, 400) << tool << " " << args.dump();
    EXPECT_TRUE(message(bad).starts_with("bad arguments: unknown argument `")) << bad.body;
  }
  auto viewer = as(tokens_.at("viewer"), "workspace_port_list", {{"org", "acme"}});
  EXPECT_EQ(viewer.status, 403) << viewer.body;
  EXPECT_TRUE(listed().empty());
}

TEST_F(PortsServe, OpenMintsALinkForAPersonOnly) {
  ASSERT_EQ(member("workspace_port_add", {{"port", 3000}}).status, 200);
  auto none = member("workspace_port_open", {{"port", 3000}});
  EXPECT_EQ(none.status, 400);
  EXPECT_TRUE(message(none).starts_with("previews through kyv need their own origin")) << none.body;

  auto open = member("workspace_port_open", {{"port", 3000}, {"origin", "http://localhost:8080"}});
  ASSERT_EQ(open.status, 200) << open.body;
  json o = result(open);
  EXPECT_EQ(o["origin"], "http://3000-workspace-acme.localhost:8080");
  EXPECT_EQ(o["expires_in"], 60);
  EXPECT_TRUE(std::regex_match(o["url"].get<std::string>(),
                               std::regex(R"(http://3000-workspace-acme\.localhost:8080/__kyv_preview\?token=[0-9a-f]{64})")))
      << o.dump();

  auto from_socket = local("workspace_port_open", {{"org", "acme"}, {"port", 3000}, {"origin", "http://127.0.0.1:9"}});
  EXPECT_EQ(from_socket.status, 200) << from_socket.body;

  // The workspace's own token is no person.
  std::ifstream f(sim_.rootfs("workspace", "kyv-acme") / "run/kyv/token");
  std::stringstream token;
  token << f.rdbuf();
  ASSERT_FALSE(token.str().empty());
  auto ws = as(token.str(), "workspace_port_open", {{"org", "acme"}, {"port", 3000}, {"origin", "http://localhost:1"}});
  EXPECT_EQ(ws.status, 403) << ws.body;
  EXPECT_TRUE(says(ws, "a preview opens in a person's browser: sign in to kyv to open one")) << ws.body;
}

}  // namespace

namespace {

TEST(PortsServeStart, ABadPreviewDomainStopsTheStart) {
  kyv_test::Sim sim;
  daemon_test::Serve serve{sim};
  EXPECT_FALSE(serve.start({"--preview-domain", "ftp://p.example.com"}));
  EXPECT_NE(serve.err().find("--preview-domain: http:// or https:// only"), std::string::npos) << serve.err();
}

}  // namespace

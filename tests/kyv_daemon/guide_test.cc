// The guide's topics and arguments, and the registry's fixed head.
#include "kyv_daemon/guide.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kyv_daemon/registry.h"
#include "support/errors.h"

namespace {

using namespace kyv_daemon::daemon;
using nlohmann::json;

TEST(Guide, AnswersEachTopicUnderItsHeading) {
  const std::vector<std::pair<std::string, std::string>> headings = {
      {"start", "# kyv: start here"},
      {"safety", "# Safety rules"},
      {"sandboxes", "# Sandboxes"},
      {"apps", "# Apps, stacks, builds, templates"},
      {"inspect", "# Look inside and act on what runs"},
      {"data", "# Data: databases, backups, volumes, jobs, secrets"},
      {"workspace", "# The workspace"},
      {"admin", "# Admin: orgs, people, tokens, audit"},
      {"cli", "# The kyv CLI"},
  };
  std::size_t n = 0;
  const auto* table = guide::topics(n);
  ASSERT_EQ(n, headings.size());
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(table[i].first, headings[i].first);
    json a = guide::answer({.topic = headings[i].first});
    EXPECT_EQ(a["topic"], headings[i].first);
    EXPECT_TRUE(a["text"].get<std::string>().starts_with(headings[i].second + "\n")) << headings[i].first;
  }
}

TEST(Guide, ArgumentsAndRefusals) {
  struct Case {
    json args;
    std::string topic_or_error;
  };
  const std::vector<Case> cases = {
      {json(nullptr), "start"},
      {json::object(), "start"},
      {{{"topic", nullptr}}, "start"},
      {{{"topic", "data"}, {"org", "acme"}}, "data"},
      {json::array({"cli"}), "cli"},
      {{{"topic", "Safety"}}, "no guide topic \"Safety\""},
      {{{"topic", 3}}, "bad arguments: topic: invalid type: integer `3`, expected a string"},
      {{{"topic", "data"}, {"zz", 1}}, "bad arguments: unknown argument `zz`; expected one of `topic`, `org`"},
      {json("safety"), "bad arguments: invalid type: string \"safety\", expected struct GuideArgs"},
      {json::array({1, 2}), "bad arguments: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = guide::answer(read_args<guide::GuideArgs>(c.args))["topic"];
    } catch (const kyv_core::error::Error& e) {
      EXPECT_EQ(e.kind(), kyv_core::error::Kind::Invalid);
      got = e.message();
    }
    EXPECT_EQ(got, c.topic_or_error) << c.args.dump();
  }
}

TEST(Registry, HeadsWithTheHostToolsThenTheGuide) {
  auto d = std::make_shared<Daemon>();
  auto r = registry(d);
  std::vector<std::string> names;
  for (const auto& t : r->tools) names.push_back(t.name);
  // The host tools and the guide come first, then the stack tools and
  // sandbox_create.
  const std::vector<std::string> head = {
      "host_inventory", "host_policy",    "superadmin_token_list", "superadmin_list", "superadmin_token_revoke",
      "host_monitor",   "guide",          "stack_deploy",   "overview",              "events",          "ingress_status",
      "stack_list",     "stack_status",   "stack_config",          "stack_logs",      "stack_scale",
      "stack_redeploy", "stack_rollback", "stack_remove",          "stack_export",    "stack_validate",
      "stack_env_get",  "stack_env_set",  "stack_domains_get",     "stack_domains_set", "stack_deployments",
      "stack_deployment_get", "sandbox_create"};
  ASSERT_GE(names.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + head.size()), head);
  // server_status comes right before the org tools.
  auto status = std::find(names.begin(), names.end(), "server_status");
  ASSERT_NE(status, names.end());
  ASSERT_NE(status + 1, names.end());
  EXPECT_EQ(status[1], "org_list");
  // The account tools register last, in their own order.
  const std::vector<std::string> tail = {
      "whoami",          "user_list",         "user_update",         "member_list",         "member_update",
      "member_remove",   "invitation_list",   "invitation_create",   "invitation_revoke",   "agent_identity_list",
      "agent_identity_set", "agent_identity_remove", "token_list",   "token_create",        "token_revoke",
      "ssh_key_list",    "ssh_key_add",       "ssh_key_remove",      "session_list",        "session_revoke"};
  ASSERT_GE(names.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(names.end() - tail.size(), names.end()), tail);
  // Later modules keep their place in the order: the secret tools before
  // the org tools.
  auto at = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("guide"), at("secret_create"));
  EXPECT_LT(at("secret_resolve"), at("org_list"));
  // The build tools sit between the secret tools and the sandbox tools.
  EXPECT_EQ(at("build_run"), at("secret_resolve") + 1);
  EXPECT_EQ(at("registry_gc"), at("build_run") + 4);
  EXPECT_EQ(at("sandbox_list"), at("registry_gc") + 1);
  EXPECT_LT(at("org_delete"), at("org_nesting"));
  EXPECT_LT(at("org_nesting"), static_cast<std::ptrdiff_t>(names.size()));
  ASSERT_TRUE(r->instructions);
  EXPECT_EQ(r->instructions->size(), 1586u);
  const auto* revoke = r->find("superadmin_token_revoke");
  ASSERT_NE(revoke, nullptr);
  EXPECT_EQ(revoke->annotations, (json{{"destructiveHint", true}, {"openWorldHint", false}}));
  EXPECT_EQ(revoke->input_schema["required"], json::array({"id"}));
  EXPECT_EQ(r->find("guide")->annotations, (json{{"openWorldHint", false}, {"readOnlyHint", true}}));
  EXPECT_EQ(r->find("guide")->input_schema["properties"]["topic"]["enum"].size(), 9u);
}

TEST(Registry, TheStandardSeamsCarryTheDaemonsRule) {
  Seams s = Seams::standard();
  auto p = std::make_shared<const kyv_server::auth::Principal>(kyv_server::auth::Principal::agent("bot", {}));
  const Caller local{Caller::Local{}}, member{Caller::Principal{p}};
  const std::optional<OrgId> org = OrgId::parse("acme");
  EXPECT_TRUE(s.tool_listed(local, "host_policy", std::nullopt));
  EXPECT_TRUE(s.tool_listed(local, "host_policy", org));
  EXPECT_FALSE(s.tool_listed(member, "host_policy", org));
  EXPECT_TRUE(s.tool_listed(member, "guide", org));
  const auto host_policy = kyv_server::server::mcp::Tool::make("host_policy", "", json::object(),
                                                               [](json, const Caller&) { return json::object(); });
  EXPECT_EQ(kyv_test::message_of([&] { s.authorize(member, host_policy, json::object(), std::nullopt, false); }),
            "forbidden: host_policy is for superadmins (the unix socket, a superadmin token, or a listed tailnet "
            "or Access identity)");
  EXPECT_NO_THROW(s.authorize(local, host_policy, json::object(), std::nullopt, false));
  EXPECT_TRUE(s.event_visible(local, "acme/web"));
  EXPECT_FALSE(s.event_visible(member, "acme/web"));
}

}  // namespace

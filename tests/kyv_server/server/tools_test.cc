#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "kyv_server/server/mcp/caller.h"
#include "kyv_server/server/mcp/errors.h"
#include "kyv_server/server/mcp/registry.h"
#include "kyv_server/server/openapi.h"
#include "support/errors.h"
#include "kyv_server/server/endpoint_support.h"

namespace {

using namespace endpoint_test;
using kyv_core::error::Error;
using nlohmann::json;

mcp::Tool noop(std::string name) {
  return mcp::Tool::make(name, "does nothing", json{{"type", "object"}},
                         [](json, const mcp::Caller&) { return json::object(); });
}

TEST(ToolRegistry, Names) {
  struct Case {
    std::string name;
    std::string error;  // "(no error)": registers
  };
  const std::vector<Case> cases = {
      {std::string(128, 'a'), "(no error)"},
      {std::string(129, 'a'), "invalid tool name \"" + std::string(129, 'a') + "\""},
      {"app.get-v2_X9", "(no error)"},
      {"", "invalid tool name \"\""},
      {"app get", "invalid tool name \"app get\""},
      {"app/get", "invalid tool name \"app/get\""},
      {"app:get", "invalid tool name \"app:get\""},
      {"caf\xc3\xa9", "invalid tool name \"café\""},
  };
  for (const auto& c : cases) {
    mcp::Registry r;
    std::string msg = kyv_test::message_of([&] { r.register_tool(noop(c.name)); });
    EXPECT_EQ(msg, c.error) << c.name;
    EXPECT_EQ(r.tools.size(), c.error == "(no error)" ? 1u : 0u);
  }
}

TEST(ToolRegistry, TwiceRefusedFirstKeptOrderKept) {
  mcp::Registry r;
  r.register_tool(mcp::Tool::make("b", "first", json::object(), [](json, const mcp::Caller&) { return json(1); }));
  r.register_tool(noop("a"));
  EXPECT_EQ(kyv_test::message_of([&] { r.register_tool(noop("b")); }), "tool \"b\" registered twice");
  ASSERT_EQ(r.tools.size(), 2u);
  EXPECT_EQ(r.tools[0].name, "b");
  EXPECT_EQ(r.tools[0].description, "first");
  EXPECT_EQ(r.tools[1].name, "a");
  EXPECT_EQ(r.find("b")->description, "first");
  EXPECT_EQ(r.find("B"), nullptr);
}

TEST(ToolRegistry, Describe) {
  json plain = noop("x").describe();
  EXPECT_EQ(plain.dump(), R"({"description":"does nothing","inputSchema":{"type":"object"},"name":"x"})");
  json full = noop("x").with_title("One").with_title("Two").with_annotations({{"readOnlyHint", true}}).describe();
  EXPECT_EQ(full.dump(),
            R"({"annotations":{"readOnlyHint":true},"description":"does nothing","inputSchema":{"type":"object"},)"
            R"("name":"x","title":"Two"})");
}

TEST(ToolPolicy, GlobMatch) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const std::vector<Case> cases = {
      {"*", "", true},
      {"*", "anything", true},
      {"?", "", false},
      {"?", "x", true},
      {"?", "\xc3\xa9", true},  // one character, two bytes
      {"?", "xy", false},
      {"sandbox_*", "sandbox_create", true},
      {"sandbox_*", "stack_list", false},
      {"app_[dg]et", "app_get", true},
      {"app_[dg]et", "app_det", true},
      {"app_[dg]et", "app_set", false},
      {"[!a]*", "abc", false},
      {"[^a]*", "abc", false},
      {"[!a]*", "bcd", true},
      {"[^a]*", "bcd", true},
      {"[]x]", "]", true},
      {"[]x]", "x", true},
      {"[]x]", "y", false},
      {"[a-]", "a", true},
      {"[a-]", "-", true},
      {"[a-]", "b", false},
      {"[z-a]", "m", false},
      {"[z-a]", "a", false},
      {"[!z-a]", "m", true},
      {"[a-c]", "b", true},
      {"ab[c", "ab[c", true},
      {"ab[c", "abc", false},
      {"App_*", "app_get", false},
      {"*_get", "app_get_get", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"a\\b", "a\\b", true},
      {"**", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp::glob_match(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
  }
}

TEST(ToolPolicy, FromListsAndPermits) {
  auto p = mcp::ToolPolicy::from_lists(" app_* , ,\xe3\x80\x80stack_list\t,", "app_delete");
  EXPECT_EQ(p.allow, (std::vector<std::string>{"app_*", "stack_list"}));
  EXPECT_EQ(p.deny, (std::vector<std::string>{"app_delete"}));
  auto allow_deny = mcp::ToolPolicy::from_lists("app_*", "app_delete");
  EXPECT_TRUE(allow_deny.permits("app_get"));
  EXPECT_FALSE(allow_deny.permits("app_delete"));
  EXPECT_FALSE(allow_deny.permits("stack_list"));
  auto deny_only = mcp::ToolPolicy::from_lists("", "app_delete");
  EXPECT_TRUE(deny_only.permits("stack_list"));
  EXPECT_FALSE(deny_only.permits("app_delete"));
  EXPECT_TRUE(mcp::ToolPolicy{}.permits("anything"));
}

TEST(Callers, TextForms) {
  using K = auth::PrincipalKind;
  auto sa = superadmin(auth::SuperadminSource{auth::SuperadminSource::Tailnet{"ada@github", "node", {}}});
  struct Case {
    mcp::Caller caller;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{mcp::Caller::Local{}}, "local"},
      {{mcp::Caller::Local{1000}}, "local(uid 1000)"},
      {{mcp::Caller::Access{{"sub-1", "ada@example.com", "ci"}}}, "ada@example.com"},
      {{mcp::Caller::Access{{"sub-1", std::nullopt, "ci"}}}, "service-token ci"},
      {{mcp::Caller::Access{{"sub-1", std::nullopt, std::nullopt}}}, "sub-1"},
      {{mcp::Caller::Unauthenticated{v4("192.0.2.10", 4000)}}, "unauthenticated 192.0.2.10:4000"},
      {{mcp::Caller::Principal{principal("ada@example.com", K{K::ApiToken{1, "ci", std::nullopt, {}}})}},
       "ada@example.com (token)"},
      {{mcp::Caller::Principal{principal("ws@x", K{K::Workspace{OrgId::parse("acme"), "dev"}})}}, "workspace"},
      {{mcp::Caller::Principal{principal("ada@example.com", K{K::Session{3}})}}, "ada@example.com"},
      {{mcp::Caller::Superadmin{sa}}, "superadmin " + sa->source.label()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.caller.text(), c.text);
  EXPECT_EQ(mcp::Caller{mcp::Caller::Local{}}.superadmin_source(), "socket");
  EXPECT_EQ(mcp::Caller{mcp::Caller::Superadmin{sa}}.superadmin_source(), sa->source.label());
  EXPECT_EQ(cases[8].caller.superadmin_source(), std::nullopt);
}

TEST(Callers, DownscopedTo) {
  using K = auth::PrincipalKind;
  OrgId acme = OrgId::parse("acme");
  auto member = principal("m@x", K{K::Session{1}}, false, {{OrgId::parse("other"), auth::Role::Member}});
  mcp::Caller m = mcp::Caller{mcp::Caller::Principal{member}}.downscoped_to(acme);
  EXPECT_EQ(m.get<mcp::Caller::Principal>()->principal, member);  // the same principal, untouched

  auto admin = principal("a@x", K{K::Session{1}}, true);
  mcp::Caller a = mcp::Caller{mcp::Caller::Principal{admin}}.downscoped_to(acme);
  const auto& narrowed = *a.get<mcp::Caller::Principal>()->principal;
  EXPECT_FALSE(narrowed.platform_admin);
  ASSERT_EQ(narrowed.memberships.size(), 1u);
  EXPECT_EQ(narrowed.memberships[0].first, acme);

  auto sa = superadmin(auth::SuperadminSource{auth::SuperadminSource::Dev{"d@x"}});
  mcp::Caller s = mcp::Caller{mcp::Caller::Superadmin{sa}}.downscoped_to(acme);
  ASSERT_NE(s.get<mcp::Caller::Principal>(), nullptr);
  EXPECT_EQ(s.get<mcp::Caller::Principal>()->principal->memberships.size(), 1u);

  mcp::Caller local = mcp::Caller{mcp::Caller::Local{5}}.downscoped_to(acme);
  EXPECT_EQ(local.text(), "local(uid 5)");
}

TEST(ErrorAnswers, StatusesAndBodies) {
  struct Case {
    Error error;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {Error::invalid("bad"), 400, "invalid"},
      {Error::interpolation("x"), 400, "interpolation"},
      {Error::forbidden("no"), 403, "forbidden"},
      {Error::not_found("gone"), 404, "not_found"},
      {Error::already_exists("there"), 409, "already_exists"},
      {Error(kyv_core::error::NotReady{"web", "http", "refused", std::chrono::seconds(3)}), 504, "not_ready"},
      {Error::io(kyv_core::error::IoError::custom(kyv_core::error::IoKind::Other, "disk")), 500, "io"},
      {Error::protocol("tool x panicked"), 500, "protocol"},
      {Error(kyv_core::error::Remote{"already_exists", "relayed", nullptr}), 409, "already_exists"},
      {Error(kyv_core::error::Remote{"weird", "relayed", nullptr}), 500, "weird"},
  };
  for (const auto& c : cases) {
    http::Response r = mcp::error_response(c.error);
    EXPECT_EQ(r.status, c.status) << c.code;
    json b = body_of(r);
    EXPECT_EQ(b["error"], c.code);
    EXPECT_EQ(b["message"], c.error.message());
  }
  EXPECT_FALSE(body_of(mcp::error_response(Error::invalid("x"))).contains("data"));
  EXPECT_TRUE(body_of(mcp::error_response(cases[5].error)).contains("data"));
  const std::vector<std::pair<std::string_view, int>> codes = {
      {"parse", 400}, {"bad_request", 400}, {"exec_timeout", 504}, {"request_timeout", 504},
      {"operation_timeout", 504}, {"", 500}, {"error", 500}, {"Forbidden", 500}};
  for (auto [code, status] : codes) EXPECT_EQ(mcp::status_of(code), status) << code;
  http::Response r = mcp::rest_error(401, "unauthorized", "invalid credentials");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"unauthorized\",\"message\":\"invalid credentials\"}\n");
}

TEST(Openapi, WorkspaceTool) {
  using V = std::variant<std::string, std::vector<std::string>>;
  using L = std::vector<std::string>;
  EXPECT_EQ(kyv_server::server::openapi::workspace_tool("", "GET"), V("workspace_get"));
  EXPECT_EQ(kyv_server::server::openapi::workspace_tool("/", "DELETE"), V("workspace_delete"));
  EXPECT_EQ(kyv_server::server::openapi::workspace_tool("/token/rotate", "POST"), V("workspace_token_rotate"));
  EXPECT_EQ(kyv_server::server::openapi::workspace_tool("/settings", "PATCH"), V("workspace_settings"));
  EXPECT_EQ(kyv_server::server::openapi::workspace_tool("", "PUT"), V(L{"GET", "POST", "PATCH", "DELETE"}));
  EXPECT_EQ(kyv_server::server::openapi::workspace_tool("/start", "GET"), V(L{"POST"}));
  EXPECT_EQ(kyv_server::server::openapi::workspace_tool("/nothing", "GET"), V(L{}));
}

}  // namespace

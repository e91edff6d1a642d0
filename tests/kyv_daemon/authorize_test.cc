#include "kyv_daemon/authorize.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kyv_core/error.h"
#include "kyv_server/auth/error.h"
#include "callers.h"
#include "support/errors.h"

namespace kyv_daemon::daemon {
namespace {

using kyv_core::error::Error;
using nlohmann::json;
namespace t = kyv_daemon::testing;
using kyv_server::auth::Role;

constexpr const char* kSuper =
    "{} is for superadmins (the unix socket, a superadmin token, or a listed tailnet or Access identity)";

struct Case {
  const char* what;
  Caller caller;
  std::string tool;
  bool read_only;
  json args;
  std::optional<std::string> path_org;
  bool allow_unauth;
  std::string refusal;  // empty: allowed
  json want = nullptr;  // the arguments handed on, when allowed and not null
};

std::string with_tool(const char* pattern, const std::string& tool) {
  std::string s = pattern;
  auto at = s.find("{}");
  return s.replace(at, 2, tool);
}

TEST(AuthorizeClass, DecidesEveryCallerKindToolSetAndRole) {
  const t::Memberships acme_member = {{"acme", Role::Member}};
  const t::Memberships acme_viewer = {{"acme", Role::Viewer}};
  const t::Memberships in_default = {{"default", Role::Owner}};
  const Case cases[] = {
      // The path's org.
      {"path org differs from the argument", t::session(acme_member), "stack_deploy", false, {{"org", "beta"}}, "acme",
       false, "this endpoint acts in org acme, not beta"},
      {"path org even for the socket", t::local(), "stack_deploy", false, {{"org", "beta"}}, "acme", false,
       "this endpoint acts in org acme, not beta"},
      {"path org replaces a number", t::session(acme_member), "stack_deploy", false, {{"org", 5}, {"x", 1}}, "acme",
       false, "", {{"org", "acme"}, {"x", 1}}},
      {"path org is added", t::session(acme_member), "stack_deploy", false, json::object(), "acme", false, "",
       {{"org", "acme"}}},
      {"path org for null arguments", t::session(acme_member), "stack_list", true, nullptr, "acme", false, "",
       {{"org", "acme"}}},
      {"same org passes", t::session(acme_member), "stack_deploy", false, {{"org", "acme"}}, "acme", false, "",
       {{"org", "acme"}}},
      // The socket and superadmins.
      {"socket calls a superadmin tool", t::local(), "host_policy", true, json::object(), std::nullopt, false, "",
       json::object()},
      {"superadmin calls host_policy", t::superadmin(), "host_policy", true, json::object(), std::nullopt, false, ""},
      {"superadmin in an org it is not in", t::superadmin(), "stack_deploy", false, {{"org", "zeta"}}, std::nullopt,
       false, ""},
      // Superadmin tools for everyone else.
      {"platform admin calls host_policy", t::session({}, true), "host_policy", true, json::object(), std::nullopt,
       false, with_tool(kSuper, "host_policy")},
      {"anonymous allowed still no superadmin tool", t::unauthenticated(), "superadmin_token_revoke", false,
       json::object(), std::nullopt, true, with_tool(kSuper, "superadmin_token_revoke")},
      {"edge identity calls org_nesting", t::access("eve@example.com"), "org_nesting", true, json::object(),
       std::nullopt, false, with_tool(kSuper, "org_nesting")},
      // Edge identities without an account and anonymous peers.
      {"edge identity without account", t::access("eve@example.com"), "stack_list", true, json::object(),
       std::nullopt, false, "eve@example.com has no kyv account; ask an org admin to invite you"},
      {"service token without account", t::of_access(kyv_server::server::access::Identity{"s", std::nullopt, "ci.example"}),
       "stack_list", true, json::object(), std::nullopt, false,
       "ci.example has no kyv account; ask an org admin to invite you"},
      {"anonymous refused", t::unauthenticated(), "stack_list", true, json::object(), std::nullopt, false,
       "sign in: send an API token as Authorization: Bearer (kyv token create)"},
      {"anonymous allowed", t::unauthenticated(), "org_delete", false, {{"org", "acme"}}, std::nullopt, true, ""},
      // Templates are the same for every org: a member of any org lists and
      // reads them, deploys only where its role allows, and adds catalogs
      // only as a platform admin.
      {"member of acme lists templates", t::session(acme_member), "template_list", true, json::object(),
       std::nullopt, false, ""},
      {"member of acme reads a template", t::session(acme_member), "template_get", true, {{"template", "x"}},
       std::nullopt, false, ""},
      {"member of acme deploys in default", t::session(acme_member), "template_deploy", false, json::object(),
       std::nullopt, false, "no access to org default"},
      {"viewer deploys a template", t::session(acme_viewer), "template_deploy", false, {{"org", "acme"}},
       std::nullopt, false, "template_deploy changes things or reads secrets; a viewer in org acme only reads"},
      {"member adds a catalog", t::session(acme_member), "template_catalog_add", false, json::object(),
       std::nullopt, false, "template_catalog_add is for platform admins"},
      {"anonymous lists templates", t::unauthenticated(), "template_list", true, json::object(), std::nullopt, false,
       "sign in: send an API token as Authorization: Bearer (kyv token create)"},
      // Scopes.
      {"read scope on a changing tool", t::token({"read"}, acme_member), "stack_deploy", false, {{"org", "acme"}},
       std::nullopt, false, "this token's scopes (read) do not cover stack_deploy"},
      {"read scope on a read-only tool", t::token({"read"}, acme_member), "stack_list", true, {{"org", "acme"}},
       std::nullopt, false, ""},
      {"deploy scope on a deploy tool", t::token({"deploy"}, acme_member), "stack_deploy", false, {{"org", "acme"}},
       std::nullopt, false, ""},
      {"deploy scope on another changing tool", t::token({"deploy", "tool:sandbox_*"}, acme_member), "stack_delete",
       false, {{"org", "acme"}}, std::nullopt, false,
       "this token's scopes (deploy, tool:sandbox_*) do not cover stack_delete"},
      {"tool glob on a changing tool", t::token({"tool:sandbox_*"}, acme_member), "sandbox_create", false,
       {{"org", "acme"}}, std::nullopt, false, ""},
      {"scopes come before the account rule", t::token({"read"}, acme_member), "token_create", false, json::object(),
       std::nullopt, false, "this token's scopes (read) do not cover token_create"},
      // Account tools.
      {"workspace reads whoami", t::workspace("acme"), "whoami", true, json::object(), std::nullopt, false, ""},
      {"workspace lists members", t::workspace("acme"), "member_list", true, {{"org", "acme"}}, std::nullopt, false,
       "a workspace token has no reach into accounts, members, invitations, tokens or keys"},
      {"deploy token changes accounts", t::token({"deploy", "tool:token_*"}, acme_member), "token_create", false,
       json::object(), std::nullopt, false,
       "this token's scopes do not cover changing accounts, tokens or members (it needs admin)"},
      {"admin token changes accounts", t::token({"admin"}, acme_member), "token_create", false, json::object(),
       std::nullopt, false, ""},
      {"user_list for a member", t::session(acme_member), "user_list", true, json::object(), std::nullopt, false,
       "user_list is for platform admins"},
      {"user_update for a platform admin", t::session({}, true), "user_update", false, json::object(), std::nullopt,
       false, ""},
      {"every org's tokens", t::session(acme_member), "token_list", true, {{"all_orgs", true}}, std::nullopt, false,
       "token_list on another user's account, or every org's, is for platform admins"},
      {"own tokens", t::session(acme_member), "token_list", true, {{"all_orgs", false}}, std::nullopt, false, ""},
      {"another user's keys by a platform admin", t::session({}, true), "ssh_key_remove", false, {{"user", 9}},
       std::nullopt, false, ""},
      {"account tools skip the org check", t::session({}), "member_list", true, {{"org", "zeta"}}, std::nullopt,
       false, ""},
      // Platform-admin tools.
      {"org_create for an owner", t::session(in_default), "org_create", false, json::object(), std::nullopt, false,
       "org_create is for platform admins"},
      {"org_create for a platform admin", t::session({}, true), "org_create", false, json::object(), std::nullopt,
       false, ""},
      {"re-encrypt every org", t::session(acme_member), "secret_reencrypt", false, {{"org", "acme"}, {"all", true}},
       std::nullopt, false, "re-encrypting every org is for platform admins"},
      {"re-encrypt one org", t::session(acme_member), "secret_reencrypt", false, {{"org", "acme"}, {"all", "yes"}},
       std::nullopt, false, ""},
      // Reading without an org.
      {"events without a path", t::session({}), "events", true, json::object(), std::nullopt, false, ""},
      {"events on an org path", t::session({}), "events", true, json::object(), "acme", false,
       "no access to org acme"},
      {"events on a member's org path", t::session(acme_viewer), "events", true, json::object(), "acme", false, ""},
      {"audit_list always", t::session({}), "audit_list", true, json::object(), "acme", false, ""},
      // The org check.
      {"no membership in default", t::session(acme_member), "sandbox_list", true, json::object(), std::nullopt,
       false, "no access to org default"},
      {"bad org name", t::session(acme_member), "sandbox_list", true, {{"org", "Acme"}}, std::nullopt, false,
       "org name \"Acme\": up to 31 characters of [a-z0-9-], starting with a letter"},
      {"platform admin anywhere", t::session({}, true), "sandbox_create", false, {{"org", "zeta"}}, std::nullopt,
       false, ""},
      {"viewer reads", t::session(acme_viewer), "sandbox_list", true, {{"org", "acme"}}, std::nullopt, false, ""},
      {"viewer changes", t::session(acme_viewer), "sandbox_create", false, {{"org", "acme"}}, std::nullopt, false,
       "sandbox_create changes things or reads secrets; a viewer in org acme only reads"},
      {"viewer reads a secret", t::session(acme_viewer), "secret_get", false, {{"org", "acme"}}, "acme", false,
       "secret_get changes things or reads secrets; a viewer in org acme only reads"},
      {"member changes", t::session(acme_member), "sandbox_create", false, {{"org", "acme"}}, std::nullopt, false,
       ""},
      {"agent with a role", t::of(kyv_server::auth::Principal::agent("tailnet:ci", {{kyv_core::org::OrgId::parse("acme"), Role::Admin}})),
       "stack_deploy", false, {{"org", "acme"}}, std::nullopt, false, ""},
      {"workspace outside its org", t::workspace("acme"), "sandbox_create", false, {{"org", "beta"}}, std::nullopt,
       false, "no access to org beta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<OrgId> path;
    if (c.path_org) path = OrgId::parse(*c.path_org);
    ToolClass cls{c.read_only, c.tool == "secret_get"};
    if (c.refusal.empty()) {
      json out;
      ASSERT_NO_THROW(out = authorize_class(c.caller, c.tool, cls, c.args, path, c.allow_unauth));
      if (!c.want.is_null()) {
        EXPECT_EQ(out, c.want);
      }
    } else {
      Error e = kyv_test::error_of([&] { authorize_class(c.caller, c.tool, cls, c.args, path, c.allow_unauth); });
      if (c.refusal.starts_with("org name")) {
        ASSERT_NE(e.get<kyv_core::error::Invalid>(), nullptr) << e.debug();
        EXPECT_EQ(e.get<kyv_core::error::Invalid>()->text, c.refusal);
      } else {
        ASSERT_NE(e.get<kyv_core::error::Forbidden>(), nullptr) << e.debug();
        EXPECT_EQ(e.get<kyv_core::error::Forbidden>()->text, c.refusal);
      }
    }
  }
}

TEST(AuthorizeCall, ClassesTheCallFromTheToolsAnnotations) {
  using kyv_server::server::mcp::Tool;
  auto tool = [](std::string name, json ann) {
    return Tool::make(name, "", json::object(), [](json, const Caller&) { return json(); }).with_annotations(ann);
  };
  auto viewer = t::session({{"acme", Role::Viewer}});
  const json args = {{"org", "acme"}};
  EXPECT_NO_THROW(authorize_call(viewer, tool("stack_list", {{"readOnlyHint", true}}), args, std::nullopt, false));
  // A read-only tool whose call reads a secret is a change for this rule.
  auto env = tool("env_show", {{"readOnlyHint", true}, {"kyvSecretReadArg", "reveal"}});
  EXPECT_NO_THROW(authorize_call(viewer, env, args, std::nullopt, false));
  Error e = kyv_test::error_of([&] {
    authorize_call(viewer, env, {{"org", "acme"}, {"reveal", true}}, std::nullopt, false);
  });
  ASSERT_NE(e.get<kyv_core::error::Forbidden>(), nullptr);
  EXPECT_EQ(e.get<kyv_core::error::Forbidden>()->text,
            "env_show changes things or reads secrets; a viewer in org acme only reads");
}

TEST(ToolListed, HidesTheTwentySixNamesOnOrgPathsOnly) {
  const std::vector<std::string> hidden = {
      "host_inventory", "host_policy", "host_monitor", "org_nesting", "superadmin_list", "superadmin_token_list",
      "superadmin_token_revoke", "org_list", "org_create", "org_update", "org_delete", "registry_gc",
      "notification_settings", "audit_verify", "template_catalog_add", "template_catalog_remove", "server_status",
      "server_add", "server_list", "server_show", "server_remove", "server_rotate_cert", "server_provision_get",
      "server_upgrade", "user_list", "user_update"};
  ASSERT_EQ(hidden.size(), 26u);
  const auto acme = OrgId::parse("acme");
  for (const Caller& c : {t::session({}, true), t::superadmin(), t::unauthenticated()}) {
    for (const auto& name : hidden) {
      EXPECT_FALSE(tool_listed(c, name, acme)) << name;
      EXPECT_TRUE(tool_listed(c, name, std::nullopt)) << name;
    }
    for (std::string_view shown : {"whoami", "token_list", "stack_deploy", "guide", "org_listing", "host"}) {
      EXPECT_TRUE(tool_listed(c, shown, acme)) << shown;
    }
  }
  for (const auto& name : hidden) EXPECT_TRUE(tool_listed(t::local(), name, acme)) << name;
}

TEST(ReadOrgs, NarrowsToTheNamedOrgOrNothing) {
  auto member = t::session({{"acme", Role::Viewer}, {"beta", Role::Owner}});
  using Org = std::optional<std::string>;
  EXPECT_EQ(read_orgs(member, Org("other")), OrgSet{});
  EXPECT_EQ(read_orgs(member, Org("beta")), (OrgSet{false, {OrgId::parse("beta")}}));
  EXPECT_EQ(read_orgs(member, Org()), visible_orgs(member));
  EXPECT_EQ(read_orgs(t::session({}, true), Org("zeta")), (OrgSet{false, {OrgId::parse("zeta")}}));
  EXPECT_EQ(read_orgs(t::local(), Org()), OrgSet::all());
  EXPECT_THROW(read_orgs(member, Org("-x")), Error);
}

TEST(VisibleOrgs, EveryOrgButForPrincipalsWithoutThePlatformFlag) {
  EXPECT_EQ(visible_orgs(t::local()), OrgSet::all());
  EXPECT_EQ(visible_orgs(t::superadmin()), OrgSet::all());
  EXPECT_EQ(visible_orgs(t::unauthenticated()), OrgSet::all());
  EXPECT_EQ(visible_orgs(t::access("eve@example.com")), OrgSet::all());
  EXPECT_EQ(visible_orgs(t::session({{"beta", Role::Viewer}}, true)), OrgSet::all());
  EXPECT_EQ(visible_orgs(t::session({{"zeta", Role::Viewer}, {"acme", Role::Owner}})),
            (OrgSet{false, {OrgId::parse("zeta"), OrgId::parse("acme")}}));
  EXPECT_EQ(visible_orgs(t::workspace("acme")), (OrgSet{false, {OrgId::parse("acme")}}));
}

TEST(EventVisible, ByTheStackKeysOrg) {
  OrgSet acme{false, {OrgId::parse("acme")}};
  OrgSet dflt{false, {OrgId::default_org()}};
  struct Row {
    const OrgSet& set;
    std::string key;
    bool shown;
  } rows[] = {
      {acme, "acme/web", true}, {acme, "web", false},      {dflt, "web", true},        {dflt, "", true},
      {dflt, "acme/web", false}, {acme, "acmex/web", false}, {acme, "ACME/web", false}, {OrgSet{}, "web", false},
  };
  for (const auto& r : rows) EXPECT_EQ(event_visible(r.set, r.key), r.shown) << r.key;
  EXPECT_TRUE(event_visible(OrgSet::all(), "any/thing"));
}

TEST(AccountsAuthorize, WorkspaceReadOnlyAndTheChangeRule) {
  using kyv_server::auth::Principal;
  using kyv_server::auth::PrincipalKind;
  auto tok = [](std::vector<std::string> scopes) {
    Principal p = t::principal({});
    p.kind.v = PrincipalKind::ApiToken{1, "t", std::nullopt, std::move(scopes)};
    return p;
  };
  const std::string ws = "a workspace token has no reach into accounts, members, invitations, tokens or keys";
  const std::string scoped = "this token's scopes do not cover changing accounts, tokens or members (it needs admin)";
  auto workspace = Principal::workspace(OrgId::parse("acme"), "dev", Role::Owner);
  struct Row {
    const char* what;
    Principal p;
    std::string tool;
    bool read_only;
    std::string refusal;
  } rows[] = {
      {"workspace whoami", workspace, "whoami", true, ""},
      {"workspace whoami changing", workspace, "whoami", false, ws},
      {"workspace reads", workspace, "token_list", true, ws},
      {"session changes", t::principal({}), "token_create", false, ""},
      {"unscoped token changes", tok({}), "token_create", false, ""},
      {"read token reads", tok({"read"}), "token_list", true, ""},
      {"read token changes", tok({"read", "deploy"}), "member_update", false, scoped},
      {"admin token changes", tok({"read", "admin"}), "member_update", false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.refusal.empty()) {
      EXPECT_NO_THROW(accounts::authorize(r.p, r.tool, r.read_only));
      continue;
    }
    Error e = kyv_test::error_of([&] { accounts::authorize(r.p, r.tool, r.read_only); });
    ASSERT_NE(e.get<kyv_core::error::Forbidden>(), nullptr) << e.debug();
    EXPECT_EQ(e.get<kyv_core::error::Forbidden>()->text, r.refusal);
  }
}

TEST(AccountsNamesAnotherUser, OnlyTheThreeArgumentsCount) {
  struct Row {
    std::string tool;
    json args;
    bool names;
  } rows[] = {
      {"token_list", {{"all_orgs", true}}, true},   {"token_list", {{"all_orgs", false}}, false},
      {"token_list", {{"all_orgs", nullptr}}, false}, {"token_list", {{"all_orgs", 0}}, true},
      {"token_list", json::object(), false},          {"token_list", {{"user", 3}}, false},
      {"ssh_key_list", {{"user", 3}}, true},          {"ssh_key_remove", {{"user", "bob@example.com"}}, true},
      {"ssh_key_remove", {{"user", false}}, false},   {"ssh_key_add", {{"user", 3}}, false},
      {"session_list", {{"all_orgs", true}}, false},  {"ssh_key_list", nullptr, false},
  };
  for (const auto& r : rows) EXPECT_EQ(accounts::names_another_user(r.tool, r.args), r.names) << r.tool << r.args;
}

}  // namespace
}  // namespace kyv_daemon::daemon

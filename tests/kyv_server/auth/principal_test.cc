#include "kyv_server/auth/principal.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "kyv_core/text.h"
#include "kyv_server/auth/superadmin.h"
#include "kyv_server/auth/unicode.h"

namespace kyv_server::auth {
namespace {

using test::auth_message_of;
using kyv_core::org::OrgId;

TEST(RoleTest, ParsesExactlyAndOrders) {
  EXPECT_LT(Role::Viewer, Role::Member);
  EXPECT_LT(Role::Member, Role::Admin);
  EXPECT_LT(Role::Admin, Role::Owner);
  const std::pair<std::string, std::string> cases[] = {
      {"viewer", ""}, {"member", ""}, {"admin", ""}, {"owner", ""},
      {"Admin", "role \"Admin\": owner, admin, member or viewer"},
      {" admin", "role \" admin\": owner, admin, member or viewer"},
      {"a\"b", "role \"a\\\"b\": owner, admin, member or viewer"},
  };
  for (const auto& [text, error] : cases) {
    if (error.empty()) {
      EXPECT_EQ(role::name(role::parse(text)), text);
    } else {
      EXPECT_EQ(auth_message_of([&] { role::parse(text); }), error);
    }
  }
  EXPECT_EQ(role::from_json(nlohmann::json("owner")), Role::Owner);
  EXPECT_EQ(role::from_json(nlohmann::json::parse(R"({"member": null})")), Role::Member);
  EXPECT_TRUE(auth_message_of([] { role::from_json(nlohmann::json("boss")); }).starts_with("unknown variant `boss`"));
  EXPECT_EQ(role::to_json(Role::Admin), "admin");
}

TEST(ScopeTest, ParsesTheGrammar) {
  const std::pair<std::string, std::string> cases[] = {
      {"read", "read"},
      {"  deploy ", "deploy"},
      {"admin", "admin"},
      {"tool:stack_*", "tool:stack_*"},
      {"tool:sandbox_[!x]*", "tool:sandbox_[!x]*"},
      {"tool:a.b-c?^", "tool:a.b-c?^"},
      {"tool:" + std::string(128, 'a'), "tool:" + std::string(128, 'a')},
      {"tool:a b", ""},
      {"tool:", ""},
      {"tool:" + std::string(129, 'a'), ""},
      {"tool:a/b", ""},
      {"Read", ""},
      {"write", ""},
  };
  for (const auto& [text, canonical] : cases) {
    SCOPED_TRACE(text);
    if (!canonical.empty()) {
      EXPECT_EQ(Scope::parse(text).as_string(), canonical);
    } else {
      EXPECT_EQ(auth_message_of([&] { Scope::parse(text); }),
                "scope " + kyv_core::text::quote(unicode::trim(text)) + ": read, deploy, admin or tool:GLOB");
    }
  }
}

TEST(ScopeTest, NormalizeTrimsDropsRepeatsAndCaps) {
  EXPECT_EQ(Scope::normalize({"deploy", " read ", "read", "tool:stack_*"}),
            (std::vector<std::string>{"deploy", "read", "tool:stack_*"}));
  std::vector<std::string> many;
  for (int i = 0; i < 32; ++i) many.push_back("tool:t" + std::to_string(i));
  EXPECT_EQ(Scope::normalize(many).size(), 32u);
  many.push_back("read");
  EXPECT_EQ(auth_message_of([&] { Scope::normalize(many); }), "at most 32 scopes");
  // The count is checked before any text is read.
  std::vector<std::string> bad(33, "nonsense");
  EXPECT_EQ(auth_message_of([&] { Scope::normalize(bad); }), "at most 32 scopes");
}

Principal member_of(const std::string& org, Role r, bool admin = false) {
  Principal p;
  p.user.id = 3;
  p.user.email = "p@example.com";
  p.user.platform_admin = admin;
  p.memberships = {{OrgId::parse(org), r}};
  p.platform_admin = admin;
  return p;
}

TEST(PrincipalTest, OrgRightsAndDownscoping) {
  const auto acme = OrgId::parse("acme");
  EXPECT_FALSE(member_of("acme", Role::Viewer).can_admin_org(acme));
  EXPECT_TRUE(member_of("acme", Role::Member).can_admin_org(acme));
  EXPECT_FALSE(member_of("other", Role::Owner).can_admin_org(acme));
  Principal admin = member_of("other", Role::Viewer, true);
  EXPECT_TRUE(admin.can_admin_org(acme));

  auto narrowed = admin.downscoped_to(acme);
  EXPECT_FALSE(narrowed.platform_admin);
  EXPECT_FALSE(narrowed.user.platform_admin);
  ASSERT_EQ(narrowed.memberships.size(), 1u);
  EXPECT_EQ(narrowed.memberships[0].first, acme);
  EXPECT_EQ(narrowed.memberships[0].second, Role::Admin);
  EXPECT_EQ(narrowed.pinned_org, acme);

  EXPECT_EQ(member_of("acme", Role::Owner, true).downscoped_to(acme).memberships[0].second, Role::Owner);
  const auto plain = member_of("acme", Role::Member);
  EXPECT_EQ(plain.downscoped_to(acme), plain);

  auto sa = superadmin::Superadmin::synthetic({SuperadminSource::Token{4, "ops"}});
  Principal sp = sa->principal;
  sp.platform_admin = false;  // the kind alone narrows
  auto sn = sp.downscoped_to(acme);
  EXPECT_EQ(sn.memberships, (std::vector<std::pair<OrgId, Role>>{{acme, Role::Admin}}));
  EXPECT_TRUE(sn.kind.get<PrincipalKind::Superadmin>());
}

TEST(PrincipalTest, WorkspaceAndAgentPrincipals) {
  const auto acme = OrgId::parse("acme");
  auto w = Principal::workspace(acme, "dev", Role::Member);
  EXPECT_EQ(w.user.id, 0);
  EXPECT_EQ(w.user.email, "workspace");
  EXPECT_EQ(w.user.name, "workspace dev in acme");
  EXPECT_EQ(w.memberships.size(), 1u);
  EXPECT_EQ(w.kind.to_json().dump(), R"({"kind":"workspace","org":"acme","name":"dev"})");
  auto a = Principal::agent("tailnet:ci", {{acme, Role::Admin}});
  EXPECT_EQ(a.user.email, "tailnet:ci");
  EXPECT_EQ(a.user.name, "tailnet:ci");
  EXPECT_FALSE(a.platform_admin);
  EXPECT_EQ(a.kind.to_json().dump(), R"({"kind":"agent","label":"tailnet:ci"})");
}

TEST(PrincipalTest, JsonForms) {
  PrincipalKind k{PrincipalKind::ApiToken{5, "ci", std::nullopt, {}}};
  EXPECT_EQ(k.to_json().dump(), R"({"kind":"api_token","id":5,"org":null,"name":"ci"})");
  k.v = PrincipalKind::ApiToken{5, "ci", OrgId::parse("acme"), {"read"}};
  EXPECT_EQ(k.to_json().dump(), R"({"kind":"api_token","id":5,"org":"acme","name":"ci","scopes":["read"]})");
  k.v = PrincipalKind::Session{9};
  EXPECT_EQ(k.to_json().dump(), R"({"kind":"session","id":9})");
  k.v = PrincipalKind::Access{};
  EXPECT_EQ(k.to_json().dump(), R"({"kind":"access"})");

  const SuperadminSource tagged{SuperadminSource::Tailnet{"ops@example.com", "build-1", {"tag:ops"}}};
  const SuperadminSource untagged{SuperadminSource::Tailnet{"ops@example.com", "build-1", {}}};
  EXPECT_EQ(tagged.label(), "tailnet:build-1");
  EXPECT_EQ(untagged.label(), "tailnet:ops@example.com");
  EXPECT_EQ(untagged.to_json().dump(), R"({"kind":"tailnet","login":"ops@example.com","node":"build-1"})");
  const SuperadminSource person{SuperadminSource::Access{"a@example.com", false}};
  EXPECT_EQ(person.to_json().dump(), R"({"kind":"access","name":"a@example.com"})");
  EXPECT_EQ(person.label(), "access:a@example.com");
  const SuperadminSource service{SuperadminSource::Access{"svc.id", true}};
  EXPECT_EQ(service.to_json().dump(), R"({"kind":"access","name":"svc.id","service_token":true})");
  const SuperadminSource token{SuperadminSource::Token{2, "ops"}};
  EXPECT_EQ(token.to_json().dump(), R"({"kind":"token","id":2,"name":"ops"})");
  const SuperadminSource dev{SuperadminSource::Dev{"d@x"}};
  EXPECT_EQ(dev.label(), "dev:d@x");
}

}  // namespace
}  // namespace kyv_server::auth

// Reading and writing the asserted caller, and what an agent makes of it.
#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "kyv_core/text.h"
#include "kyv_server/servers/wire.h"

namespace {

namespace wire = kyv_server::servers::wire;
namespace auth = kyv_server::auth;
using kyv_core::error::Error;
using kyv_core::org::OrgId;
using Caller = kyv_server::server::mcp::Caller;

// The last argument turns padding on; it stays off here, and the table below calls base64_encode
// directly where it wants another form.
std::string b64(const std::string& s) { return kyv_core::text::base64_encode(s, true, false); }

TEST(Assertion, ControlPlaneRoundTripsAsExactlyItsFiveKeys) {
  const auto cp = wire::Assertion::control_plane();
  // The comparison is on the exact text, so key order counts. The optional token_name, token_org
  // and scopes are left out altogether, not written as null; the token caller in ForCallers shows
  // them between via and orgs.
  EXPECT_EQ(cp.json(), R"({"email":"control-plane","name":"kyv control plane","via":"control-plane","orgs":[],"platform_admin":true})");
  EXPECT_EQ(wire::Assertion::from_header(cp.header()), cp);
  EXPECT_EQ(cp.header().rfind("KyvAssert ", 0), 0u);
}

TEST(Assertion, HeaderReadingTable) {
  // This JSON is 27 bytes, a multiple of three, so it encodes to 36 characters and needs no
  // padding. The padded case in the table is then the same header as the first one and is expected
  // to pass; a JSON length not divisible by three would turn that expectation into a refusal.
  const std::string good = b64(R"({"email":"e","via":"token"})");
  // The scheme must match in case and be followed by a space, not a tab; extra spaces and trailing
  // whitespace are dropped. Unknown keys and a null token_name pass, while a repeated key, a
  // capitalised role or org, a third element in a pair and text after the object are refused.
  struct Case {
    std::string header;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"KyvAssert " + good, ""},
      {"KyvAssert    " + good + "  \n", ""},
      {"KyvAssert\t" + good, "forbidden: not a control-plane assertion"},
      {"kyvassert " + good, "forbidden: not a control-plane assertion"},
      {"Bearer " + good, "forbidden: not a control-plane assertion"},
      {"KyvAssert", "forbidden: not a control-plane assertion"},
      {"KyvAssert " + kyv_core::text::base64_encode(R"({"email":"e","via":"token"})", true, true),
       good.size() % 4 ? "forbidden: a malformed assertion" : ""},
      {"KyvAssert " + kyv_core::text::base64_encode("{\"email\":\"\xfb\xff\",\"via\":\"t\"}", false, false),
       "forbidden: a malformed assertion"},
      {"KyvAssert ", "forbidden: a malformed assertion: "},
      {"KyvAssert " + b64(R"({"email":"e"})"), "forbidden: a malformed assertion: missing field `via`"},
      {"KyvAssert " + b64(R"({"email":"e","via":"x","orgs":[["acme","Owner"]]})"), "forbidden: a malformed assertion: "},
      {"KyvAssert " + b64(R"({"email":"e","via":"x","orgs":[["acme","owner","x"]]})"), "forbidden: a malformed assertion: "},
      {"KyvAssert " + b64(R"({"email":"e","via":"x","token_org":"Acme"})"), "forbidden: a malformed assertion: "},
      {"KyvAssert " + b64(R"({"email":"e","via":"x","via":"y"})"), "forbidden: a malformed assertion: duplicate field `via`"},
      {"KyvAssert " + b64(R"({"email":"e","via":"x"} x)"), "forbidden: a malformed assertion: "},
      {"KyvAssert " + b64(R"({"email":"e","via":"x","extra":1,"token_name":null})"), ""},
  };
  for (const auto& c : cases) {
    try {
      wire::Assertion::from_header(c.header);
      EXPECT_TRUE(c.refusal.empty()) << c.header << " was accepted";
    } catch (const Error& e) {
      // This must come before back(), which is undefined on an empty string. As an ASSERT it also
      // leaves the test, so later cases are not run.
      ASSERT_FALSE(c.refusal.empty()) << c.header << ": " << e.message();
      EXPECT_EQ(e.kind(), kyv_core::error::Kind::Forbidden);
      // A trailing space marks a prefix: the reader's own wording follows, so only the start is
      // compared and some further text is required.
      if (c.refusal.back() == ' ') {
        EXPECT_EQ(e.message().rfind(c.refusal, 0), 0u) << e.message();
        EXPECT_GT(e.message().size(), c.refusal.size()) << "the reader's reason follows";
      } else {
        EXPECT_EQ(e.message(), c.refusal) << c.header;
      }
    }
  }
}

TEST(Assertion, PrincipalsByVia) {
  // Goes by way of the header, so each case covers decoding as well as the mapping from via to a
  // principal kind.
  auto read = [](const std::string& j) { return wire::Assertion::from_header("KyvAssert " + b64(j)).principal(); };
  auto token = read(R"({"email":"e","via":"token"})");
  const auto* t = token.kind.get<auth::PrincipalKind::ApiToken>();
  ASSERT_NE(t, nullptr);
  // A token's id is not among the keys written for it, so it reads back as 0; an absent name or
  // org becomes an empty value, not a refusal.
  EXPECT_EQ(t->id, 0);
  EXPECT_EQ(t->name, "");
  EXPECT_FALSE(t->org);
  EXPECT_TRUE(token.memberships.empty());
  EXPECT_FALSE(token.platform_admin);
  EXPECT_EQ(token.user.name, "");

  auto ws = read(R"({"email":"e","via":"workspace","token_name":"dev","token_org":"acme"})");
  const auto* w = ws.kind.get<auth::PrincipalKind::Workspace>();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->org.str(), "acme");
  EXPECT_EQ(w->name, "dev");
  // A workspace principal needs its org: without token_org the same via falls back to a session.
  EXPECT_NE(read(R"({"email":"e","via":"workspace","token_name":"dev"})").kind.get<auth::PrincipalKind::Session>(),
            nullptr);
  EXPECT_NE(read(R"({"email":"e","via":"access"})").kind.get<auth::PrincipalKind::Access>(), nullptr);
  auto agent = read(R"({"email":"e","via":"agent","token_name":"bot"})");
  ASSERT_NE(agent.kind.get<auth::PrincipalKind::Agent>(), nullptr);
  EXPECT_EQ(agent.kind.get<auth::PrincipalKind::Agent>()->label, "bot");
  auto cp = wire::Assertion::control_plane().principal();
  EXPECT_NE(cp.kind.get<auth::PrincipalKind::Session>(), nullptr);
  EXPECT_TRUE(cp.platform_admin);
  auto member = read(R"({"email":"v@x","via":"session","orgs":[["acme","viewer"]]})");
  EXPECT_EQ(member.role_in(OrgId::parse("acme")), auth::Role::Viewer);
}

TEST(Assertion, ForCallers) {
  auto local = wire::Assertion::for_caller(Caller{Caller::Local{1000}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->email, "local(uid 1000) via control plane");
  EXPECT_EQ(local->via, "local");
  EXPECT_TRUE(local->orgs.empty());
  EXPECT_TRUE(local->platform_admin);
  // Without a uid the parenthesised part is dropped from the email.
  EXPECT_EQ(wire::Assertion::for_caller(Caller{Caller::Local{}})->email, "local via control plane");

  // An edge identity that names nobody is not asserted.
  EXPECT_FALSE(wire::Assertion::for_caller(Caller{Caller::Access{}}));

  auth::Principal p;
  p.user.email = "ann@example.com";
  p.user.name = "Ann";
  p.memberships = {{OrgId::parse("acme"), auth::Role::Member}};
  auth::PrincipalKind::ApiToken tok;
  tok.name = "ci";
  tok.org = OrgId::parse("acme");
  tok.scopes = {"deploy"};
  p.kind.v = tok;
  auto a = wire::Assertion::for_caller(Caller{Caller::Principal{std::make_shared<const auth::Principal>(p)}});
  ASSERT_TRUE(a);
  // The ApiToken kind supplies via, token_name, token_org and scopes, while email, name and orgs
  // come from the user and the memberships.
  EXPECT_EQ(a->json(),
            R"({"email":"ann@example.com","name":"Ann","via":"token","token_name":"ci","token_org":"acme","scopes":["deploy"],"orgs":[["acme","member"]],"platform_admin":false})");
  EXPECT_EQ(wire::Assertion::from_header(a->header()), *a);
  auto back = a->principal();
  EXPECT_EQ(back.kind.get<auth::PrincipalKind::ApiToken>()->scopes, std::vector<std::string>{"deploy"});
}

}  // namespace

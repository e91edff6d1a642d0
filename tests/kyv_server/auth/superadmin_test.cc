/*
 * Checks who may act as superadmin and which non-human callers may act in an org. The superadmin
 * half covers tokens, from minting through expiry to revocation, then identities, stored in normal
 * form and matched against a Tailnet or Access caller, and last the principal built from either
 * source. The agent half starts with normalize_subject, stores its results as org identities with
 * a role, and looks them up again to build principals with memberships. The fixture's clock is
 * moved by advance, and the sqlite helper reads or alters rows directly where a test has to go
 * around the store.
 */
#include "kyv_server/auth/superadmin.h"

#include <fmt/format.h>

#include "fixture.h"
#include "kyv_core/text.h"
#include "kyv_server/auth/agent_identities.h"
#include "kyv_server/auth/unicode.h"

namespace kyv_server::auth {
namespace {

using kyv_core::flex::Duration;
using kyv_core::org::OrgId;
using superadmin::Superadmin;
using superadmin::SuperadminIdentity;
using test::auth_error_of;
using test::auth_message_of;

struct SuperadminTest : test::StoreFixture {};

TEST_F(SuperadminTest, TokensAreNamedMintedAndChecked) {
  // The name is trimmed before it is checked and stored. The lifetime is 90.5 seconds, and the
  // half second is dropped when the expiry is worked out.
  auto t = store->create_superadmin_token("  ops.1 ", Duration{90, 500000000});
  EXPECT_TRUE(t.secret.starts_with("kyv_sa_"));
  // Seven characters of prefix and 43 after it.
  EXPECT_EQ(t.secret.size(), 50u);
  EXPECT_EQ(t.token.name, "ops.1");
  EXPECT_EQ(t.token.expires_at, now() + 90);
  EXPECT_EQ(auth_message_of([&] { store->create_superadmin_token("ops.1", std::nullopt); }),
            "a superadmin token named ops.1 exists; revoke it or pick another name");
  // One character over the limit, an empty name, and two characters outside the permitted set. The
  // 64 letters further down are the longest name that passes.
  for (const std::string& bad : {std::string(65, 'a'), std::string(""), std::string("a b"), std::string("a/b")}) {
    EXPECT_EQ(auth_message_of([&] { store->create_superadmin_token(bad, std::nullopt); }),
              "superadmin token name: 1 to 64 of [A-Za-z0-9._-]");
  }
  EXPECT_NO_THROW(store->create_superadmin_token(std::string(64, 'a'), std::nullopt));
  EXPECT_EQ(t.token.to_json().dump(),
            fmt::format(R"({{"id":{},"name":"ops.1","created_at":{},"last_used":null,"expires_at":{}}})", t.token.id,
                        now(), now() + 90));

  // The right secret under another token prefix, then one character short, then one too long: all
  // are refused without an exception.
  for (const std::string& s : {std::string("kyv_tok_") + t.secret.substr(7), t.secret.substr(0, 49), t.secret + "a"}) {
    EXPECT_FALSE(store->authenticate_superadmin_token(s));
  }
  advance(89);
  EXPECT_TRUE(store->authenticate_superadmin_token(t.secret));
  // A token is valid while the time is before expires_at: at 89 seconds it passes, at exactly 90
  // it no longer does.
  advance(1);
  EXPECT_FALSE(store->authenticate_superadmin_token(t.secret));

  EXPECT_EQ(auth_message_of([&] { store->superadmin_token(7); }), "superadmin token 7 not found");
  // The expired token is still listed beside the one with 64 letters. Expiry ends its use but does
  // not delete the row, so its name stays taken until it is revoked.
  EXPECT_EQ(store->list_superadmin_tokens().size(), 2u);
  EXPECT_TRUE(store->revoke_superadmin_token(t.token.id));
  EXPECT_FALSE(store->revoke_superadmin_token(t.token.id));
  EXPECT_NO_THROW(store->create_superadmin_token("ops.1", std::nullopt));  // the name is free again
}

TEST_F(SuperadminTest, AHugeLifetimeIsCappedNotOverflowed) {
  auto t = store->create_superadmin_token("forever", Duration{std::uint64_t{1} << 63, 0});
  // 2^63 seconds does not fit a signed 64-bit number. The lifetime is capped at 2^62 - 1, which
  // leaves room to add the current time without overflow.
  EXPECT_EQ(t.token.expires_at, now() + ((std::int64_t{1} << 62) - 1));
  EXPECT_TRUE(store->authenticate_superadmin_token(t.secret));
}

TEST_F(SuperadminTest, LastUsedIsWrittenAtMostOncePerMinute) {
  auto t = store->create_superadmin_token("ops", std::nullopt);
  const auto id = std::to_string(t.token.id);
  const auto t0 = now();
  auto first = store->authenticate_superadmin_token(t.secret);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->last_used);  // the value from before this use
  advance(59);
  // 59 seconds after the first use the stored time is still t0, so this check wrote nothing.
  EXPECT_EQ(store->authenticate_superadmin_token(t.secret)->last_used, t0);
  EXPECT_EQ(sqlite("SELECT last_used FROM superadmin_tokens WHERE id = " + id), std::to_string(t0));
  // The sixtieth second makes the stored time old enough, and the next check writes t0 + 60.
  advance(1);
  store->authenticate_superadmin_token(t.secret);
  EXPECT_EQ(sqlite("SELECT last_used FROM superadmin_tokens WHERE id = " + id), std::to_string(t0 + 60));
}

TEST_F(SuperadminTest, IdentitiesAreNormalisedCappedAndRemoved) {
  auto a = store->add_superadmin_identity(AgentKind::Access, "Ops@Example.com", "cli");
  EXPECT_EQ(a.value, "ops@example.com");
  // Duplicates are compared in normal form, so a change of letter case does not make a second
  // identity.
  EXPECT_EQ(auth_message_of([&] { store->add_superadmin_identity(AgentKind::Access, "OPS@example.com", "cli"); }),
            "access ops@example.com is a superadmin already");
  store->add_superadmin_identity(AgentKind::Tailnet, "TAG:Ops", "cli");
  const auto list = store->list_superadmin_identities();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].kind, AgentKind::Access);  // access before tailnet
  EXPECT_EQ(list[1].value, "tag:ops");
  EXPECT_EQ(list[1].to_json().dump(),
            fmt::format(R"({{"id":{},"kind":"tailnet","value":"tag:ops","added_at":{},"added_by":"cli"}})", list[1].id,
                        now()));
  // The lookup normalises its input as well, and the message shows the lower-case form. The kind
  // is part of the match: this address was not added as a tailnet identity.
  auto e = auth_error_of([&] { store->remove_superadmin_identity(AgentKind::Tailnet, "Alice@Example.com"); });
  EXPECT_EQ(e.kind(), AuthError::Kind::NotFound);
  EXPECT_EQ(e.detail(),
            "tailnet alice@example.com is not a superadmin in kyv.db (one from --superadmin-tailnet is removed from "
            "that flag)");
  // Removal returns the identity it took out, so the id can be compared with the one added at the
  // start.
  EXPECT_EQ(store->remove_superadmin_identity(AgentKind::Access, "OPS@EXAMPLE.COM").id, a.id);
  // The tailnet tag is still stored, so 199 more make 200. The next one is a tailnet identity and
  // is refused too, as the cap counts both kinds together.
  for (int i = 0; i < 199; ++i) store->add_superadmin_identity(AgentKind::Access, fmt::format("svc{}", i), "");
  EXPECT_EQ(auth_message_of([&] { store->add_superadmin_identity(AgentKind::Tailnet, "tag:more", ""); }),
            "200 superadmin identities, the most kyv keeps: remove one first");
  // Writes a kind that the store's own calls cannot produce. Listing has to fail with the bad
  // value named, not skip the row or take it for one of the two kinds.
  sqlite("UPDATE superadmin_identities SET kind = 'wifi' WHERE value = 'tag:ops'");
  EXPECT_NE(auth_message_of([&] { store->list_superadmin_identities(); }).find("kind \"wifi\": tailnet or access"),
            std::string::npos);
}

TEST(SuperadminIdentityTest, WhatAnIdentityAdmits) {
  const SuperadminIdentity login{1, AgentKind::Tailnet, "ops@example.com", 0, ""};
  const SuperadminIdentity tag{2, AgentKind::Tailnet, "tag:ops", 0, ""};
  const SuperadminIdentity mail{3, AgentKind::Access, "ops@example.com", 0, ""};
  const SuperadminIdentity service{4, AgentKind::Access, "Svc.Id", 0, ""};
  EXPECT_TRUE(login.admits_tailnet("OPS@example.com", {}));
  // Once the caller has tags, its login no longer counts, even when the login itself would match.
  EXPECT_FALSE(login.admits_tailnet("ops@example.com", {"tag:other"}));
  EXPECT_TRUE(tag.admits_tailnet("anyone@example.com", {"tag:x", "TAG:OPS"}));
  // A tag identity is compared with the caller's tags alone; a login spelled like the tag does not
  // match.
  EXPECT_FALSE(tag.admits_tailnet("tag:ops", {}));
  // The same address in the other kind does not match: a tailnet identity admits no Access caller,
  // and the reverse is checked two lines down.
  EXPECT_FALSE(login.admits_access(std::string("ops@example.com"), std::nullopt));
  EXPECT_TRUE(mail.admits_access(std::string("Ops@Example.com"), std::nullopt));
  EXPECT_FALSE(mail.admits_tailnet("ops@example.com", {}));
  EXPECT_TRUE(service.admits_access(std::nullopt, std::string("Svc.Id")));
  // Service ids are compared exactly, while email addresses ignore case.
  EXPECT_FALSE(service.admits_access(std::nullopt, std::string("svc.id")));
  // An email on the caller rules out a match by service id, though the id itself is right.
  EXPECT_FALSE(service.admits_access(std::string("x@example.com"), std::string("Svc.Id")));
  EXPECT_FALSE(service.admits_access(std::nullopt, std::nullopt));
}

TEST_F(SuperadminTest, SyntheticAndAsUser) {
  // A synthetic superadmin has no account behind it: the user id is 0, the email is made from the
  // source, and there are no memberships.
  auto s = Superadmin::synthetic({SuperadminSource::Token{3, "ops"}});
  EXPECT_EQ(s->principal.user.id, 0);
  EXPECT_EQ(s->principal.user.email, "token:ops");
  EXPECT_TRUE(s->principal.user.platform_admin);
  EXPECT_TRUE(s->principal.platform_admin);
  EXPECT_TRUE(s->principal.memberships.empty());
  EXPECT_EQ(s->principal.kind.to_json().dump(), R"({"kind":"superadmin","source":{"kind":"token","id":3,"name":"ops"}})");

  auto u = make_user("plain@example.com");
  store->set_member(OrgId::parse("acme"), u.id, Role::Viewer);
  // Here the principal is a real user with the memberships read from the store. The superadmin
  // right sits on the principal alone; the user record keeps its own flag, which is false.
  auto as = Superadmin::as_user({SuperadminSource::Access{"plain@example.com", false}}, u, *store);
  EXPECT_TRUE(as->principal.platform_admin);
  EXPECT_FALSE(as->principal.user.platform_admin);
  EXPECT_EQ(as->principal.memberships.size(), 1u);
  EXPECT_EQ(as->source.label(), "access:plain@example.com");
}

TEST(AgentSubjectTest, NormalForms) {
  using agent_identities::normalize_subject;
  // The rows also fix the order of the checks. Trimming comes before the length, so four blanks
  // count as empty, and "tag:a b" gets the general message about spaces and not the one about
  // tags. Tailnet subjects and email addresses are lower-cased, while a service id such as
  // "Svc.Token-ID" keeps its case.
  const struct {
    AgentKind kind;
    // One input holds a UTF-8 no-break space, which must count as a space. Its literal is split in
    // two because the b after it would otherwise be read as another hex digit.
    std::string in;
    std::string out;  // or the reason
    bool ok;
  } cases[] = {
      {AgentKind::Tailnet, "  TAG:Build-Bot ", "tag:build-bot", true},
      {AgentKind::Tailnet, "Alice@Example.com", "alice@example.com", true},
      {AgentKind::Tailnet, "tag:", "a tag is tag: and letters, digits, - or _", false},
      {AgentKind::Tailnet, "tag:a.b", "a tag is tag: and letters, digits, - or _", false},
      {AgentKind::Tailnet, "tag:a b", "exact names only: no wildcards, spaces or commas", false},
      {AgentKind::Tailnet, "build-host", "a login name (alice@example.com) or a tag (tag:name)", false},
      {AgentKind::Tailnet, "@example.com", "a login name (alice@example.com) or a tag (tag:name)", false},
      {AgentKind::Access, "Svc.Token-ID", "Svc.Token-ID", true},
      {AgentKind::Access, "Bob@Example.com", "bob@example.com", true},
      {AgentKind::Access, "bob@", "a whole email address", false},
      {AgentKind::Access, "a*b", "exact names only: no wildcards, spaces or commas", false},
      {AgentKind::Access, "a,b", "exact names only: no wildcards, spaces or commas", false},
      {AgentKind::Access, "a\xc2\xa0" "b", "exact names only: no wildcards, spaces or commas", false},
      {AgentKind::Access, std::string(201, 'a'), "1 to 200 characters", false},
      {AgentKind::Access, "    ", "1 to 200 characters", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    if (c.ok) {
      EXPECT_EQ(normalize_subject(c.kind, c.in), c.out);
    } else {
      // The error quotes the trimmed input, so the row of blanks is reported as an empty quoted
      // string.
      const auto t = unicode::trim(c.in);
      EXPECT_EQ(auth_message_of([&] { normalize_subject(c.kind, c.in); }),
                fmt::format("{} identity {}: {}", agent_kind::name(c.kind), kyv_core::text::quote(t), c.out));
    }
  }
}

struct AgentTest : test::StoreFixture {
  const OrgId a = OrgId::parse("alpha");
  const OrgId b = OrgId::parse("beta");
  void SetUp() override {
    StoreFixture::SetUp();
    // Both orgs have to exist first, as set_agent_identity refuses an unknown org; the "ghost"
    // case relies on that.
    store->ensure_org(a);
    store->ensure_org(b);
  }
};

TEST_F(AgentTest, SetListAndRemove) {
  auto first = store->set_agent_identity(a, AgentKind::Tailnet, "tag:ci", Role::Member, "first", "alice");
  advance(10);
  // The same org, kind and normalised subject update the existing row. Role and note change, while
  // the id, the creation time and the creator stay as first written, even though bob makes this
  // call ten seconds later.
  auto again = store->set_agent_identity(a, AgentKind::Tailnet, " TAG:CI", Role::Admin, "second", "bob");
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.role, Role::Admin);
  EXPECT_EQ(again.note, "second");
  EXPECT_EQ(again.created_at, first.created_at);
  EXPECT_EQ(again.created_by, "alice");
  EXPECT_EQ(count("org_agent_identities"), 1);
  EXPECT_EQ(auth_message_of([&] { store->set_agent_identity(a, AgentKind::Tailnet, "tag:x", Role::Owner, "", ""); }),
            "an agent identity is a viewer, member or admin: never an owner");
  EXPECT_EQ(auth_message_of(
                [&] { store->set_agent_identity(a, AgentKind::Tailnet, "tag:x", Role::Viewer, std::string(101, 'n'), ""); }),
            "name: at most 100 characters, no control characters");
  EXPECT_EQ(auth_message_of([&] {
              store->set_agent_identity(OrgId::parse("ghost"), AgentKind::Tailnet, "tag:x", Role::Viewer, "", "");
            }),
            "org ghost not found");
  // An address that belongs to a user cannot become an Access agent. The comparison ignores case,
  // as the capital P below shows.
  make_user("person@example.com");
  EXPECT_EQ(auth_message_of(
                [&] { store->set_agent_identity(a, AgentKind::Access, "Person@example.com", Role::Viewer, "", ""); }),
            "a Cloudflare Access caller with the email person@example.com already acts as the kyv user with that "
            "address; add that user as a member of the org instead");
  // Starts at 1 because tag:ci already takes one of the 100 places.
  for (int i = 1; i < 100; ++i) store->set_agent_identity(a, AgentKind::Access, fmt::format("svc{}", i), Role::Viewer, "", "");
  EXPECT_EQ(auth_message_of([&] { store->set_agent_identity(a, AgentKind::Access, "svc-extra", Role::Viewer, "", ""); }),
            "an org holds at most 100 agent identities; remove one first");
  // A full org still accepts a change to an identity it has, since no row is added.
  EXPECT_NO_THROW(store->set_agent_identity(a, AgentKind::Tailnet, "tag:ci", Role::Viewer, "", ""));
  const auto list = store->list_agent_identities(a);
  EXPECT_EQ(list.size(), 100u);
  EXPECT_EQ(list[0].to_json()["kind"], "tailnet");
  auto other = store->set_agent_identity(b, AgentKind::Tailnet, "tag:ci", Role::Viewer, "", "");
  // The same subject in two orgs makes two rows, and removal needs the org that owns the row:
  // alpha cannot remove beta's.
  EXPECT_FALSE(store->remove_agent_identity(a, other.id));
  EXPECT_TRUE(store->remove_agent_identity(b, other.id));
}

TEST_F(AgentTest, OrgsMergeByTheHighestRole) {
  store->set_agent_identity(a, AgentKind::Tailnet, "tag:one", Role::Viewer, "", "");
  store->set_agent_identity(a, AgentKind::Tailnet, "tag:two", Role::Admin, "", "");
  store->set_agent_identity(b, AgentKind::Tailnet, "tag:one", Role::Member, "", "");
  store->set_agent_identity(b, AgentKind::Tailnet, "robot@example.com", Role::Admin, "", "");
  // In alpha the two tags give viewer and admin, and admin wins. In beta only tag:one matches, so
  // the result is member; the robot login is not part of this query.
  const auto orgs = store->agent_orgs(AgentKind::Tailnet, {"tag:one", "tag:two"});
  EXPECT_EQ(orgs, (std::vector<std::pair<OrgId, Role>>{{a, Role::Admin}, {b, Role::Member}}));

  // The node has a tag, so its login is ignored: beta gives member through tag:one, not the admin
  // role stored for the robot login. The principal is named after the node.
  auto p = store->principal_for_tailnet("Robot@example.com", "node-1", {"TAG:One"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->user.email, "tailnet:node-1");
  EXPECT_EQ(p->memberships, (std::vector<std::pair<OrgId, Role>>{{a, Role::Viewer}, {b, Role::Member}}));
  // A tag that matches nothing does not fall back to the login.
  EXPECT_FALSE(store->principal_for_tailnet("robot@example.com", "node-1", {"tag:unknown"}));
  auto by_login = store->principal_for_tailnet("Robot@example.com", "node-1", {});
  ASSERT_TRUE(by_login);
  // Without tags the login is matched regardless of case, but the principal's name keeps the
  // spelling the caller sent.
  EXPECT_EQ(by_login->user.email, "tailnet:Robot@example.com");

  // The store refuses to write owner for an agent, so the row is altered directly. Reading it back
  // gives admin, which keeps the ceiling even for such a row.
  sqlite("UPDATE org_agent_identities SET role = 'owner' WHERE subject = 'tag:two'");
  EXPECT_EQ(store->agent_orgs(AgentKind::Tailnet, {"tag:two"}),
            (std::vector<std::pair<OrgId, Role>>{{a, Role::Admin}}));
}

TEST_F(AgentTest, AccessAgentsAreNeverUsers) {
  store->set_agent_identity(a, AgentKind::Access, "bot@example.com", Role::Member, "", "");
  store->set_agent_identity(a, AgentKind::Access, "Svc.Id", Role::Viewer, "", "");
  auto p = store->principal_for_access_agent(std::string("Bot@Example.com"), std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->user.email, "access:bot@example.com");
  auto svc = store->principal_for_access_agent(std::nullopt, std::string("Svc.Id"));
  ASSERT_TRUE(svc);
  // The service id must match in case too, unlike the email above.
  EXPECT_FALSE(store->principal_for_access_agent(std::nullopt, std::string("svc.id")));
  EXPECT_FALSE(store->principal_for_access_agent(std::nullopt, std::nullopt));
  // Once a user has the address, the caller is that user, not an agent.
  make_user("bot@example.com");
  // The agent row is still stored, so the user's precedence is decided at each lookup and not just
  // when an identity is added.
  EXPECT_FALSE(store->principal_for_access_agent(std::string("bot@example.com"), std::nullopt));
}

}  // namespace
}  // namespace kyv_server::auth

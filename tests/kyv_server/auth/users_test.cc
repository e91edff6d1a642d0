/*
 * Pins down the rules for user accounts, org memberships and first-run setup. The input cleaners
 * are called directly; the other tests go through an AuthStore on the fixture's database and check
 * the outcome through the store's own reads and, where the row itself matters, through raw SQL
 * with sqlite and count. Literal ids and timestamps rely on a fresh store and a known starting
 * clock. Two tests let separate processes open one database file and compete, because the rules
 * must hold beyond a single process.
 */
#include "kyv_core/text.h"
#include <algorithm>

#include "fixture.h"
#include "process.h"

namespace kyv_server::auth {
namespace {

using kyv_core::org::OrgId;
using test::auth_error_of;
using test::auth_message_of;

TEST(InputRulesTest, NormalizeEmail) {
  // Trimming and lower-casing reach beyond ASCII: U+2003 in front and U+3000 behind are cut off,
  // and a capital E with acute becomes the small one. A domain without a dot, as in a@b, passes.
  const std::pair<std::string, std::string> ok[] = {
      {"  Alice@Example.COM ", "alice@example.com"},
      {"a@b", "a@b"},
      {"\xc3\x89LODIE@EXAMPLE.COM", "\xc3\xa9lodie@example.com"},  // full Unicode lower case
      {"\xe2\x80\x83x@y.z\xe3\x80\x80", "x@y.z"},                   // Unicode blanks trimmed
  };
  for (const auto& [in, out] : ok) EXPECT_EQ(normalize_email(in), out) << in;
  // Refused are a second @, an empty part on either side, a domain starting with a dot, blanks or
  // control characters inside, and a missing @. The 250 letters plus the 5 bytes of "@b.co" make
  // 255 bytes, one more than the longest address accepted below.
  const std::string bad[] = {"a@b@c", "@b", "a@", "a@.b", "a b@c", "a@b\tc", "a\x7f@b", "ab",
                             std::string(250, 'a') + "@b.co", "a\xc2\x85@b"};
  for (const auto& in : bad) {
    EXPECT_EQ(auth_message_of([&] { normalize_email(in); }), kyv_core::text::quote(in) + " is not an email address")
        << in;
  }
  EXPECT_EQ(normalize_email(std::string(252, 'a') + "@b"), std::string(252, 'a') + "@b");  // 254 bytes
}

TEST(InputRulesTest, CleanName) {
  EXPECT_EQ(clean_name("  Ada Lovelace "), "Ada Lovelace");
  EXPECT_EQ(clean_name(""), "");
  EXPECT_EQ(clean_name(std::string(100, 'x')), std::string(100, 'x'));
  // The euro sign takes three bytes in UTF-8, so this name has 300 bytes but 100 characters. It
  // passes because the limit counts characters.
  std::string hundred_euros;
  for (int i = 0; i < 100; ++i) hundred_euros += "\xe2\x82\xac";
  EXPECT_EQ(clean_name(hundred_euros), hundred_euros);
  // One character too many, an ASCII control and the two-byte control U+0080 all give the same
  // message.
  for (const std::string& bad : {std::string(101, 'x'), std::string("a\tb"), std::string("a\xc2\x80")}) {
    EXPECT_EQ(auth_message_of([&] { clean_name(bad); }), "name: at most 100 characters, no control characters");
  }
}

struct UsersTest : test::StoreFixture {
  // Only a parsed name. The org's row appears once a test calls set_member or ensure_org.
  const OrgId acme = OrgId::parse("acme");
};

TEST_F(UsersTest, CreateAndReadUsers) {
  // Must be the first user of the store, since the JSON below expects id 1.
  auto u = store->create_user(" Bob@Example.com ", " Bob ", std::string("a long enough password"), false);
  EXPECT_EQ(u.email, "bob@example.com");
  EXPECT_EQ(u.name, "Bob");
  EXPECT_TRUE(u.has_password);
  EXPECT_EQ(u.created_at, now());
  EXPECT_EQ(u.to_json().dump(),
            R"({"id":1,"email":"bob@example.com","name":"Bob","platform_admin":false,"created_at":1700000000,"disabled":false,"has_password":true})");
  // The hash string carries its own cost settings: 64 KiB of memory, one pass, one lane. Costs
  // this low keep the tests quick.
  EXPECT_TRUE(sqlite("SELECT password_hash FROM users").starts_with("$argon2id$v=19$m=64,t=1,p=1$"));
  // Uniqueness is judged on the normalized address, so other capitals still conflict, and the
  // message shows the normalized form rather than what was typed.
  for (const char* again : {"bob@example.com", "BOB@EXAMPLE.COM"}) {
    auto e = auth_error_of([&] { store->create_user(again, "", std::nullopt, false); });
    EXPECT_EQ(e.kind(), AuthError::Kind::Conflict);
    EXPECT_EQ(e.message(), "a user with email bob@example.com exists");
  }
  EXPECT_EQ(auth_message_of([&] { store->create_user("x@y", "", std::string("short"), false); }),
            "password too short: at least 12 characters");
  auto nopw = store->create_user("sso@example.com", "", std::nullopt, true);
  EXPECT_FALSE(nopw.has_password);
  // The lookup normalizes its argument too, so capitals in the query still find the row. An
  // unknown address gives an empty result, whereas an unknown id passed to user throws NotFound.
  EXPECT_EQ(store->user_by_email("SSO@example.com")->id, nopw.id);
  EXPECT_FALSE(store->user_by_email("nobody@example.com"));
  // Two rows: the password user and the one without a password. The duplicate and short-password
  // attempts above left nothing behind.
  EXPECT_EQ(store->list_users().size(), 2u);
  EXPECT_EQ(auth_message_of([&] { store->user(77); }), "user 77 not found");
  EXPECT_EQ(auth_error_of([&] { store->user(77); }).kind(), AuthError::Kind::NotFound);
}

TEST_F(UsersTest, TheLastOwnerStays) {
  auto a = make_user("a@example.com");
  auto b = make_user("b@example.com");
  // With a as the only owner, both ways of losing that owner are tried: a lower role and removal.
  // Each has its own message.
  store->set_member(acme, a.id, Role::Owner);
  EXPECT_EQ(auth_message_of([&] { store->set_member(acme, a.id, Role::Admin); }),
            "cannot demote the last owner of org acme; make someone else owner first");
  EXPECT_EQ(auth_message_of([&] { store->remove_member(acme, a.id); }),
            "cannot remove the last owner of org acme; make someone else owner first");
  // The refused calls must leave the role as it was.
  EXPECT_EQ(store->role_of(a.id, acme), Role::Owner);
  // A second owner lifts the block, so the same demotion that failed above now goes through.
  store->set_member(acme, b.id, Role::Owner);
  EXPECT_NO_THROW(store->set_member(acme, a.id, Role::Admin));
  EXPECT_EQ(store->role_of(a.id, acme), Role::Admin);
  // A non-member made viewer of a new org: the org row appears too.
  store->set_member(OrgId::parse("fresh"), a.id, Role::Viewer);
  EXPECT_EQ(count("orgs WHERE name = 'fresh'"), 1);
  EXPECT_EQ(auth_message_of([&] { store->set_member(acme, 99, Role::Member); }), "user 99 not found");
  // created_at of a membership is its first grant.
  advance(100);
  // The role changes 100 seconds after the first grant. The row must be updated in place, because
  // replacing it with a new one would move created_at to the later time.
  store->set_member(acme, a.id, Role::Member);
  EXPECT_EQ(sqlite("SELECT created_at FROM memberships WHERE org = 'acme' AND user_id = " + std::to_string(a.id)),
            std::to_string(test::kStart));
  const auto members = store->list_members(acme);
  // The grant in org fresh must not show up here. a was created first and also sorts first by
  // email, so either order fits these expectations.
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].first.email, "a@example.com");
  EXPECT_EQ(members[1].second, Role::Owner);
}

TEST_F(UsersTest, RemovingAMemberTakesTheirOrgTokens) {
  auto admin = make_user("admin@example.com", true);
  auto m = make_user("m@example.com");
  const auto other = OrgId::parse("other");
  store->set_member(acme, admin.id, Role::Owner);
  store->set_member(acme, m.id, Role::Member);
  store->set_member(other, m.id, Role::Member);
  store->create_api_token_scoped(m.id, acme, "a", std::nullopt, {});
  store->create_api_token_scoped(m.id, other, "o", std::nullopt, {});
  // Removing someone who is not a member returns false, while set_member throws for an unknown
  // user id.
  EXPECT_FALSE(store->remove_member(acme, admin.id + 100));
  EXPECT_TRUE(store->remove_member(acme, m.id));
  EXPECT_FALSE(store->remove_member(acme, m.id));
  // The tokens for both orgs belong to the same user, so this shows that removal deletes by user
  // and org together. Deleting by user alone would also take the token of the org where the
  // membership goes on.
  const auto left = store->list_api_tokens(m.id);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].org, other);
}

TEST_F(UsersTest, DisablingEndsSessionsAndAdminsAreCounted) {
  auto a = make_user("a@example.com", true);
  auto b = make_user("b@example.com", true);
  auto c = make_user("c@example.com", true);
  // Two sessions, so that ending just one of them would be noticed.
  store->start_session(a.id, {});
  store->start_session(a.id, {});
  store->set_disabled(a.id, true);
  EXPECT_EQ(count("sessions"), 0);
  // A disabled account gives no principal even though its row still exists.
  EXPECT_FALSE(store->principal_for_email("a@example.com"));
  EXPECT_EQ(store->other_platform_admins(b.id), 1);  // c; a is disabled
  // b itself is never counted, so once c loses the role the result is 0, although b is still an
  // admin.
  store->set_platform_admin(c.id, false);
  EXPECT_EQ(store->other_platform_admins(b.id), 0);
  EXPECT_EQ(auth_message_of([&] { store->set_disabled(42, true); }), "user 42 not found");
  EXPECT_EQ(auth_message_of([&] { store->set_platform_admin(42, true); }), "user 42 not found");
  store->set_member(acme, b.id, Role::Admin);
  auto p = store->principal_for_email(" B@example.com");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->platform_admin);
  EXPECT_TRUE(p->kind.get<PrincipalKind::Access>());
  EXPECT_EQ(p->memberships, (std::vector<std::pair<OrgId, Role>>{{acme, Role::Admin}}));
  EXPECT_FALSE(p->pinned_org);
  // A malformed address throws Invalid, unlike a disabled account, which gives an empty result.
  EXPECT_EQ(auth_error_of([&] { store->principal_for_email("not an address"); }).kind(), AuthError::Kind::Invalid);
}

TEST_F(UsersTest, OrgsAreListedAndDeleted) {
  // zeta is created first but acme is expected first, so the list follows the name and not the
  // order of creation. The repeated ensure_org call adds no second row.
  store->ensure_org(OrgId::parse("zeta"));
  store->ensure_org(acme);
  store->ensure_org(acme);
  const auto orgs = store->list_orgs();
  ASSERT_EQ(orgs.size(), 2u);
  EXPECT_EQ(orgs[0], acme);
  EXPECT_TRUE(store->delete_org(acme));
  EXPECT_FALSE(store->delete_org(acme));
}

TEST_F(UsersTest, TamperedRowsFailTheReadWithDb) {
  auto a = make_user("a@example.com");
  store->set_member(acme, a.id, Role::Member);
  // Written past the store, which takes roles only as Role values. The read has to notice the
  // unknown text and name it in the error.
  sqlite("UPDATE memberships SET role = 'boss'");
  auto e = auth_error_of([&] { store->memberships(a.id); });
  EXPECT_EQ(e.kind(), AuthError::Kind::Db);
  EXPECT_NE(e.message().find("role \"boss\""), std::string::npos) << e.message();
  // Foreign keys are switched off because no orgs row is called Bad_Org. The role is put back to a
  // valid value so that the org name is the one thing wrong.
  sqlite("PRAGMA foreign_keys = OFF; UPDATE memberships SET role = 'member', org = 'Bad_Org'");
  e = auth_error_of([&] { store->memberships(a.id); });
  EXPECT_EQ(e.kind(), AuthError::Kind::Db);
  EXPECT_NE(e.message().find("org name \"Bad_Org\""), std::string::npos) << e.message();
  // Spelled as plainly as acme, yet a row with this name makes the whole listing fail.
  sqlite("INSERT INTO orgs VALUES ('system', 0)");
  EXPECT_EQ(auth_error_of([&] { store->list_orgs(); }).kind(), AuthError::Kind::Db);
}

TEST_F(UsersTest, LastOwnerHoldsAcrossTwoProcesses) {
  auto a = make_user("a@example.com");
  auto b = make_user("b@example.com");
  store->set_member(acme, a.id, Role::Owner);
  store->set_member(acme, b.id, Role::Owner);
  const std::int64_t ids[] = {a.id, b.id};
  const auto path = db_path();
  // One demotes a while the other removes b: one of them must fail.
  const auto codes = test::in_processes(2, [&](int i) {
    // Each process opens its own store on the shared file and does not touch the fixture's.
    auto s = AuthStore::open_with(path, test::cheap_config());
    try {
      if (i == 0) {
        s->set_member(acme, ids[0], Role::Admin);
      } else {
        s->remove_member(acme, ids[1]);
      }
      return 0;
    } catch (const AuthError& e) {
      // 1 stands for the expected refusal and 2 for any other AuthError, so a failure of another
      // kind cannot pass as the rule at work.
      return e.kind() == AuthError::Kind::Conflict ? 1 : 2;
    }
  });
  // Either process may win, so the codes are sorted before comparing. If the demotion wins, b
  // stays owner; if the removal wins, a does.
  std::vector<int> sorted = codes;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int>{0, 1}));
  EXPECT_EQ(count("memberships WHERE org = 'acme' AND role = 'owner'"), 1);
}

struct SetupTest : test::StoreFixture {};

TEST_F(SetupTest, FirstAdminOwnsDefaultAndHappensOnce) {
  EXPECT_TRUE(store->setup_needed());
  auto u = store->first_admin("  Root@Example.COM ", "Root", std::string("a long enough password"), std::nullopt);
  EXPECT_EQ(u.email, "root@example.com");
  EXPECT_TRUE(u.platform_admin);
  EXPECT_FALSE(store->setup_needed());
  EXPECT_EQ(store->role_of(u.id, OrgId::default_org()), Role::Owner);
  EXPECT_EQ(count("orgs WHERE name = 'default'"), 1);
  // A different address does not help: what counts is that setup has happened. The refused call
  // adds no user.
  EXPECT_EQ(auth_message_of([&] { store->first_admin("x@example.com", "", std::nullopt, std::nullopt); }),
            "setup is already done");
  EXPECT_EQ(count("users"), 1);
}

TEST_F(SetupTest, TheSetupIdentityIsVerifiedOnlyForTheSameAddress) {
  // Given with capitals, while the admin's address is lower case; the two must still count as
  // equal.
  external::ExternalIdentity same{"github", "1", std::string("ROOT@example.com"), std::nullopt, true};
  auto u = store->first_admin("root@example.com", "", std::nullopt, same);
  EXPECT_EQ(sqlite("SELECT email || ' ' || email_verified FROM user_identities"), "root@example.com 1");
  // No password was set, so the identity is the only way to sign in.
  EXPECT_EQ(store->ways_in(u.id), 1);

  // Declared before s2 so that the directory outlives the store that has its database open in it.
  kyv_test::TempDir other;
  auto s2 = AuthStore::open_with(other.path() / "kyv.db", test::cheap_config());
  s2->first_admin("root@example.com", "", std::nullopt,
                  external::ExternalIdentity{"github", "1", std::string("else@example.com"), std::nullopt, true});
  // This identity was passed with the same closing true as the first one, but its address differs
  // from the admin's, so it is stored as unverified. Id 1 is the first user of the second store.
  EXPECT_EQ(s2->list_identities(1).at(0).email_verified, false);
  EXPECT_EQ(s2->list_identities(1).at(0).email, "else@example.com");
}

TEST_F(SetupTest, TwoProcessesRacingMakeOneAdmin) {
  const auto path = db_path();
  const auto codes = test::in_processes(2, [&](int i) {
    auto s = AuthStore::open_with(path, test::cheap_config());
    try {
      s->first_admin(i == 0 ? "one@example.com" : "two@example.com", "", std::nullopt, std::nullopt);
      return 0;
    } catch (const AuthError& e) {
      // The loser is recognised by the message, so another AuthError gives 2 and fails the
      // comparison below.
      return e.message() == "setup is already done" ? 1 : 2;
    }
  });
  std::vector<int> sorted = codes;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int>{0, 1}));
  EXPECT_EQ(count("users"), 1);
  // The loser must not leave a membership behind either.
  EXPECT_EQ(count("memberships WHERE org = 'default' AND role = 'owner'"), 1);
}

}  // namespace
}  // namespace kyv_server::auth

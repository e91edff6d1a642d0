/*
 * Drives the store's sign-in through outside providers, the linking and unlinking of their
 * identities, and the edge identities that feed the same sign-in, against a real database file.
 * Most cases call external_sign_in with an identity, an optional invitation secret and a flag for
 * open sign-up, then check the returned user and outcome or the AuthError thrown. What the return
 * value does not show is read back from the file with the sqlite3 command line. Steps inside one
 * test build on rows left by earlier steps, so their order matters.
 */
#include "kyv_server/auth/external.h"

#include "fixture.h"

namespace kyv_server::auth {
namespace {

using external::ExternalIdentity;
using external::ExternalOutcome;
using kyv_core::org::OrgId;
using test::auth_error_of;
using test::auth_message_of;

// Here verified comes before name, but in the aggregate it comes last, so a call that sets a name
// must also pass verified.
ExternalIdentity gh(std::string subject, std::optional<std::string> email, bool verified = true,
                    std::optional<std::string> name = std::nullopt) {
  return ExternalIdentity{"github", std::move(subject), std::move(email), std::move(name), verified};
}

struct ExternalTest : test::StoreFixture {
  const OrgId acme = OrgId::parse("acme");
  User admin;
  void SetUp() override {
    // The base SetUp opens the store, so it must run before first_admin. With the admin in place,
    // sign-ins get past the setup check and the users table starts at one row.
    StoreFixture::SetUp();
    admin = store->first_admin("admin@example.com", "", std::string("a long enough password"), std::nullopt);
  }
};

TEST(ExternalSignInTest, AnEmptyDatabaseNeedsSetupFirst) {
  kyv_test::TempDir dir;
  auto store = AuthStore::open_with(dir.path() / "kyv.db", test::cheap_config());
  auto inv = store->create_invitation(std::nullopt, OrgId::parse("acme"), "x@example.com", Role::Member);
  for (bool open : {false, true}) {
    // The invitation is valid for this very address and the loop also tries open sign-up, so the
    // refusal shows that setup is checked before either can admit anyone.
    auto e = auth_error_of([&] { store->external_sign_in(gh("1", "x@example.com"), inv.secret, open); });
    EXPECT_EQ(e.kind(), AuthError::Kind::Refused);
    EXPECT_EQ(e.code(), "setup_required");
    EXPECT_EQ(e.message(), "kyv has no admin yet; finish first-run setup before signing in with a provider");
  }
  // There is still no admin, yet the message is about the identity: an empty provider or subject
  // is rejected ahead of the setup check.
  EXPECT_EQ(auth_message_of([&] { store->external_sign_in({"", "1", {}, {}, true}, std::nullopt, true); }),
            "external identity without a subject");
  EXPECT_EQ(auth_message_of([&] { store->external_sign_in({"github", "", {}, {}, true}, std::nullopt, true); }),
            "external identity without a subject");
}

// The outcomes and refusals in the order the sign-in decides them.
TEST_F(ExternalTest, OutcomesStepByStep) {
  // No link, no verified e-mail.
  for (const auto& id : {gh("1", std::nullopt), gh("1", "x@example.com", false), gh("1", "not-an-address")}) {
    // Sign-up is open, so only the e-mail can cause the refusal: missing, not verified, or marked
    // verified but not shaped like an address.
    auto e = auth_error_of([&] { store->external_sign_in(id, std::nullopt, true); });
    EXPECT_EQ(e.code(), "unverified_email");
  }
  // A verified e-mail of an existing user links, without any invitation.
  auto [u, how] = store->external_sign_in(gh("1", "  ADMIN@Example.com "), std::nullopt, false);
  // The padded, mixed-case address still finds the admin, and the row stores it trimmed and in
  // lower case.
  EXPECT_EQ(how, ExternalOutcome::Linked);
  EXPECT_EQ(u.id, admin.id);
  EXPECT_EQ(sqlite("SELECT email || ' ' || email_verified FROM user_identities"), "admin@example.com 1");
  // Linked now: signs in whatever the provider reports.
  auto again = store->external_sign_in(gh("1", std::nullopt, false), std::nullopt, false);
  EXPECT_EQ(again.second, ExternalOutcome::Existing);
  // Each sign-in overwrites the stored e-mail and its flag with the latest report, even with
  // nothing. quote() is needed because NULL joined with || would make the whole result NULL.
  EXPECT_EQ(sqlite("SELECT quote(email) || ' ' || email_verified FROM user_identities"), "NULL 0");
  // No account, sign-up closed, no invitation.
  auto e = auth_error_of([&] { store->external_sign_in(gh("2", "new@example.com"), std::nullopt, false); });
  // The address is new and verified, so the closed flag alone refuses it; the same subject gets in
  // below once the flag is true.
  EXPECT_EQ(e.code(), "signup_closed");
  EXPECT_EQ(e.message(), "new@example.com has no account here; ask an org admin for an invitation");
  // Open sign-up creates the user.
  auto created = store->external_sign_in(gh("2", "new@example.com", true, "New"), std::nullopt, true);
  EXPECT_EQ(created.second, ExternalOutcome::Created);
  EXPECT_EQ(created.first.name, "New");
  EXPECT_FALSE(created.first.has_password);
  // The one way in is the github link, as the account has no password.
  EXPECT_EQ(store->ways_in(created.first.id), 1);
}

TEST_F(ExternalTest, DisabledUsersAreRefusedAndLeftAlone) {
  auto u = make_user("off@example.com");
  store->link_identity(u.id, gh("9", "off@example.com"));
  const auto before = sqlite("SELECT last_used FROM user_identities");
  store->set_disabled(u.id, true);
  // Moves the clock so that a stray write to last_used would differ from the value saved before;
  // in the same second it would go unnoticed.
  advance(100);
  auto e = auth_error_of([&] { store->external_sign_in(gh("9", "off@example.com"), std::nullopt, true); });
  EXPECT_EQ(e.code(), "account_disabled");
  EXPECT_EQ(e.message(), "this account is disabled");
  EXPECT_EQ(sqlite("SELECT last_used FROM user_identities"), before);
  // Subject 10 has no link, so this reaches the disabled user by e-mail instead. It must neither
  // add a link nor open a second account.
  e = auth_error_of([&] { store->external_sign_in(gh("10", "off@example.com"), std::nullopt, true); });
  EXPECT_EQ(e.code(), "account_disabled");
  EXPECT_EQ(count("user_identities"), 1);
}

TEST_F(ExternalTest, InvitationsDecideWhoMayJoin) {
  auto inv = store->create_invitation(admin.id, acme, "inv@example.com", Role::Admin);
  auto other = store->create_invitation(admin.id, OrgId::parse("beta"), "inv@example.com", Role::Viewer);
  // One is a character short, one has the right length behind another kind's prefix, and one is
  // well formed but was not stored. The message is the same for all three.
  const std::string bad[] = {"kyv_inv_" + std::string(42, 'a'), "kyv_tok_" + std::string(43, 'a'),
                             secret::new_token(secret::TokenKind::Invitation).text};
  for (const auto& t : bad) {
    EXPECT_EQ(auth_message_of([&] { store->external_sign_in(gh("3", "inv@example.com"), t, false); }),
              "invitation is invalid or has expired");
  }
  // The mismatch creates no user and does not spend the invitation, which is redeemed just below.
  auto e = auth_error_of([&] { store->external_sign_in(gh("3", "else@example.com"), inv.secret, false); });
  EXPECT_EQ(e.code(), "invitation_mismatch");
  EXPECT_EQ(e.message(),
            "this invitation is for inv@example.com, and your provider account's verified email is else@example.com");
  EXPECT_EQ(count("users"), 1);

  auto [u, how] = store->external_sign_in(gh("3", "inv@example.com", true, std::string(150, 'n')), inv.secret, false);
  EXPECT_EQ(how, ExternalOutcome::Created);
  // The provider's 150 characters are cut to 100.
  EXPECT_EQ(u.name, std::string(100, 'n'));
  EXPECT_EQ(store->role_of(u.id, acme), Role::Admin);
  // The beta invitation's secret was not presented. It is accepted as well because it is pending
  // for the same verified address.
  EXPECT_EQ(store->role_of(u.id, OrgId::parse("beta")), Role::Viewer);
  EXPECT_EQ(count("invitations WHERE accepted_by = " + std::to_string(u.id)), 2);
  // A spent invitation is reported as invalid even to a different address, so its state is checked
  // before the address is compared.
  EXPECT_EQ(auth_message_of([&] { store->external_sign_in(gh("4", "late@example.com"), inv.secret, false); }),
            "invitation is invalid or has expired");
  (void)other;
}

TEST_F(ExternalTest, TheOlderOfTwoInvitationsToOneOrgWins) {
  // Two pending rows for one org and e-mail (the store replaces on create,
  // so the second comes straight into the file).
  store->create_invitation(admin.id, acme, "two@example.com", Role::Viewer);
  // The expiry 1000 seconds ahead keeps this row pending. Its created_at of 1 lies far before the
  // fixture clock, yet the first row's role wins, so created_at does not decide.
  sqlite("INSERT INTO invitations (token_hash, org, email, role, created_at, expires_at) VALUES "
         "(x'00', 'acme', 'two@example.com', 'admin', 1, " + std::to_string(now() + 1000) + ")");
  auto [u, how] = store->external_sign_in(gh("5", "two@example.com", true, "\x01\x02  "), std::nullopt, false);
  EXPECT_EQ(how, ExternalOutcome::Created);
  // Control characters and spaces are stripped from the name, which leaves it empty.
  EXPECT_EQ(u.name, "");
  EXPECT_EQ(store->role_of(u.id, acme), Role::Viewer);
  // The losing invitation is marked accepted too, so it does not stay pending.
  EXPECT_EQ(count("invitations WHERE accepted_at IS NOT NULL"), 2);
}

TEST_F(ExternalTest, LinkingAndTheLastWayIn) {
  auto sso = store->external_sign_in(gh("6", "sso@example.com"), std::nullopt, true).first;
  auto ids = store->list_identities(sso.id);
  ASSERT_EQ(ids.size(), 1u);
  // This user has no password and a single identity, so removing it would leave no way in.
  EXPECT_EQ(auth_message_of([&] { store->unlink_identity(sso.id, ids[0].id); }),
            "this is your last way to sign in; add a password, a passkey or another provider first");
  EXPECT_EQ(auth_message_of([&] { store->link_identity(admin.id, gh("6", "x@example.com")); }),
            "that provider account is already linked to another kyv user");
  // Unlike sign-in by e-mail, linking to a known user id accepts an unverified address.
  auto second = store->link_identity(sso.id, {"google", "g1", std::string("sso@example.com"), std::nullopt, false});
  EXPECT_FALSE(second.email_verified);
  advance(5);
  auto relinked = store->link_identity(sso.id, {"google", "g1", std::string("sso@example.com"), std::nullopt, true});
  // The same provider and subject for the same user refreshes the existing row rather than adding
  // one.
  EXPECT_EQ(relinked.id, second.id);
  EXPECT_TRUE(relinked.email_verified);
  EXPECT_EQ(relinked.last_used, now());
  // An identity of another user gives false, not an error, and stays: its owner removes it on the
  // next line.
  EXPECT_FALSE(store->unlink_identity(admin.id, second.id));
  EXPECT_TRUE(store->unlink_identity(sso.id, second.id));
  // A passkey counts as a way in.
  sqlite("INSERT INTO passkeys (credential_id, user_id, user_handle, public_key, alg, created_at) VALUES (x'01', " +
         std::to_string(sso.id) + ", x'02', x'03', -7, 1)");
  EXPECT_EQ(store->ways_in(sso.id), 2);
  // The call refused earlier now succeeds, since the passkey remains.
  EXPECT_TRUE(store->unlink_identity(sso.id, ids[0].id));
  EXPECT_EQ(relinked.to_json().dump().find(R"("provider":"google")") != std::string::npos, true);
}

TEST_F(ExternalTest, EdgeIdentitiesSignInLikeVerifiedProviders) {
  edge::EdgeIdentity tailnet{AgentKind::Tailnet, "admin@example.com", "Admin", std::string("admin@example.com"),
                             std::string("laptop"), false};
  auto x = tailnet.external();
  EXPECT_EQ(x.provider, "tailnet");
  EXPECT_TRUE(x.email_verified);
  // The edge's name is not passed on, although tailnet carries "Admin".
  EXPECT_FALSE(x.name);
  EXPECT_EQ(store->external_sign_in(x, std::nullopt, false).second, ExternalOutcome::Linked);
  EXPECT_EQ(tailnet.to_json().dump(),
            R"({"kind":"tailnet","subject":"admin@example.com","name":"Admin","email":"admin@example.com","node":"laptop","can_claim":false})");
  edge::EdgeIdentity bare{AgentKind::Access, "svc-token", "", std::nullopt, std::nullopt, false};
  // An unset e-mail is written as null, while an unset node is left out.
  EXPECT_EQ(bare.to_json().dump(), R"({"kind":"access","subject":"svc-token","name":"","email":null,"can_claim":false})");
  EXPECT_EQ(auth_error_of([&] { store->external_sign_in(bare.external(), std::nullopt, true); }).code(),
            "unverified_email");
}

TEST(LoginEmailTest, OnlyAddressShapedSubjects) {
  const std::pair<std::string, bool> cases[] = {
      {"Alice@Example.com", true}, {"a@b.c", true},  {"a@b@c.d", true},    {"@example.com", false},
      {"a@example", false},        {"a@.com", false}, {"a@example.com.", false}, {"a b@example.com", false},
      {"a@exa\xe2\x80\x83mple.com", false}, {"host-name", false},
  };
  for (const auto& [v, ok] : cases) {
    auto r = edge::login_email(v);
    EXPECT_EQ(r.has_value(), ok) << v;
    if (ok) {
      EXPECT_EQ(*r, v);
    }
  }
}

}  // namespace
}  // namespace kyv_server::auth

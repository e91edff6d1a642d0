/*
 * Drives the store through invitations, password resets and password changes, with time moved on
 * by advance() instead of by waiting. The secrets that create_invitation and
 * request_password_reset hand out are fed back into the accept and reset calls, and the effect is
 * read through the store, through row counts or through plain SQL. Refusals are compared by exact
 * message or by error kind, so rewording an error in the store breaks these checks. Expiry is
 * counted from the moment of creation, so the order of advance() and create calls matters.
 */
#include <thread>

#include <fmt/format.h>

#include "fixture.h"

namespace kyv_server::auth {
namespace {

using kyv_core::org::OrgId;
using test::auth_error_of;
using test::auth_message_of;

// Must equal the password that make_user gives its accounts, since change_password and
// accept_invitation below take it as proof for them. At 22 characters it also clears the
// 12-character minimum.
constexpr const char* kPw = "a long enough password";

struct InvitationsTest : test::StoreFixture {
  const OrgId acme = OrgId::parse("acme");
};

TEST_F(InvitationsTest, CreateLookUpListAndReplace) {
  auto inviter = make_user("boss@example.com");
  auto first = store->create_invitation(inviter.id, acme, " New@Example.com ", Role::Member);
  EXPECT_TRUE(first.secret.starts_with("kyv_inv_"));
  EXPECT_EQ(first.invitation.email, "new@example.com");
  // 604800 seconds is 7 * 86400, seven days. The comparison is exact, so the test clock has to
  // stand still between the creation above and this line.
  EXPECT_EQ(first.invitation.expires_at, now() + 604800);
  EXPECT_EQ(first.invitation.to_json().dump(),
            fmt::format(R"({{"id":{},"org":"acme","email":"new@example.com","role":"member","invited_by":{},"created_at":{},"expires_at":{},"accepted_at":null}})",
                        first.invitation.id, inviter.id, now(), now() + 604800));
  ASSERT_TRUE(store->invitation(first.secret));
  // A second invitation to the same org and address takes the place of the first: the old secret
  // stops working and the list holds one entry. It also has no inviter, which the store accepts.
  auto second = store->create_invitation(std::nullopt, acme, "new@example.com", Role::Admin);
  EXPECT_FALSE(store->invitation(first.secret));
  EXPECT_EQ(store->list_invitations(acme).size(), 1u);
  EXPECT_EQ(store->invitation(second.secret)->role, Role::Admin);
  EXPECT_FALSE(store->invitation(second.secret.substr(0, 50)));
  EXPECT_EQ(auth_message_of([&] { store->create_invitation(std::nullopt, acme, "nope", Role::Member); }),
            "\"nope\" is not an email address");

  // No time has passed since the creation, so this stands one second before the end; the next step
  // reaches 604800 exactly, where the invitation is already dead. The expiry second itself is
  // outside its life.
  advance(604799);
  EXPECT_TRUE(store->invitation(second.secret));
  advance(1);
  EXPECT_FALSE(store->invitation(second.secret));
  EXPECT_TRUE(store->list_invitations(acme).empty());
  EXPECT_EQ(auth_message_of([&] { store->accept_invitation(second.secret, "N", kPw); }),
            "invitation is invalid or has expired");
}

TEST_F(InvitationsTest, AcceptingCreatesAnAccountOnce) {
  auto inv = store->create_invitation(std::nullopt, acme, "new@example.com", Role::Admin);
  // The refusal comes before the invitation is used up, so the same secret still works in the next
  // call.
  EXPECT_EQ(auth_message_of([&] { store->accept_invitation(inv.secret, "N", "short"); }),
            "password too short: at least 12 characters");
  auto a = store->accept_invitation(inv.secret, "  Newcomer ", kPw);
  EXPECT_TRUE(a.created);
  EXPECT_EQ(a.user.name, "Newcomer");
  EXPECT_EQ(a.role, Role::Admin);
  EXPECT_EQ(store->role_of(a.user.id, acme), Role::Admin);
  EXPECT_EQ(sqlite("SELECT accepted_by FROM invitations"), std::to_string(a.user.id));
  EXPECT_NO_THROW(store->login("new@example.com", kPw, {}));
  EXPECT_EQ(auth_message_of([&] { store->accept_invitation(inv.secret, "N", kPw); }),
            "invitation is invalid or has expired");
  EXPECT_FALSE(store->revoke_invitation(acme, inv.invitation.id));
  EXPECT_EQ(count("invitations"), 1);
}

TEST_F(InvitationsTest, AnInvitationNeverLowersARole) {
  auto owner = make_user("owner@example.com");
  auto viewer = make_user("Viewer@Example.com");
  store->set_member(acme, owner.id, Role::Owner);
  store->set_member(acme, viewer.id, Role::Viewer);
  // Accepting gives the higher of the held and the invited role. Here Owner meets Viewer and stays
  // Owner; the viewer below meets Admin and rises to Admin.
  auto down = store->create_invitation(std::nullopt, acme, "owner@example.com", Role::Viewer);
  EXPECT_EQ(store->accept_invitation(down.secret, "", kPw).role, Role::Owner);
  // Stored normalised, so an invitation typed in capitals finds the account.
  auto up = store->create_invitation(std::nullopt, acme, "VIEWER@example.com", Role::Admin);
  auto a = store->accept_invitation_as(up.secret, viewer.id);
  EXPECT_FALSE(a.created);
  EXPECT_EQ(a.role, Role::Admin);
  auto other = store->create_invitation(std::nullopt, acme, "someone@example.com", Role::Member);
  EXPECT_EQ(auth_message_of([&] { store->accept_invitation_as(other.secret, viewer.id); }),
            "this invitation is for someone@example.com, and you are signed in as viewer@example.com");
  EXPECT_TRUE(store->revoke_invitation(acme, other.invitation.id));
  EXPECT_FALSE(store->invitation(other.secret));
}

TEST_F(InvitationsTest, ExistingAccountsMustProveTheirPassword) {
  auto u = make_user("known@example.com");
  make_user("sso@example.com", false, std::nullopt);
  auto inv = store->create_invitation(std::nullopt, acme, "known@example.com", Role::Member);
  EXPECT_EQ(auth_message_of([&] { store->accept_invitation(inv.secret, "", "not the password"); }),
            "invalid email or password");
  auto sso = store->create_invitation(std::nullopt, acme, "sso@example.com", Role::Member);
  EXPECT_EQ(auth_message_of([&] { store->accept_invitation(sso.secret, "", kPw); }), "invalid email or password");
  // With the account disabled, even the right password gets the same answer as a wrong one. The
  // role check afterwards shows that none of these refusals made the user a member.
  store->set_disabled(u.id, true);
  EXPECT_EQ(auth_message_of([&] { store->accept_invitation(inv.secret, "", kPw); }), "invalid email or password");
  EXPECT_FALSE(store->role_of(u.id, acme));
}

TEST_F(InvitationsTest, GuessingAnInviteesPasswordIsRateLimited) {
  make_user("victim@example.com");
  auto inv = store->create_invitation(std::nullopt, acme, "victim@example.com", Role::Viewer);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(auth_error_of([&] { store->accept_invitation(inv.secret, "", fmt::format("guess number {}", i)); }).kind(),
              AuthError::Kind::InvalidCredentials);
  }
  auto e = auth_error_of([&] { store->accept_invitation(inv.secret, "", "guess number six"); });
  EXPECT_EQ(e.kind(), AuthError::Kind::RateLimited);
  EXPECT_EQ(e.retry_after(), 60u);
  // The allowance is the address's own: sign-in is held back too.
  EXPECT_EQ(auth_error_of([&] { store->login("victim@example.com", kPw, {}); }).kind(), AuthError::Kind::RateLimited);
}

TEST_F(InvitationsTest, TwoConcurrentAcceptancesGiveOneSuccess) {
  auto inv = store->create_invitation(std::nullopt, acme, "race@example.com", Role::Member);
  // A loser may find the invitation already spent (InvalidToken) or collide with the winner's new
  // account (Conflict); both count as invalid. Four threads must therefore end as 1 ok, 3 invalid
  // and 0 other.
  std::atomic<int> ok{0}, invalid{0}, other{0};
  {
    // The jthreads join when this vector is destroyed at the end of the block, so the counters are
    // final when read below. Without the inner scope the checks would race the threads.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        try {
          store->accept_invitation(inv.secret, "", kPw);
          ++ok;
        } catch (const AuthError& e) {
          (e.kind() == AuthError::Kind::InvalidToken || e.kind() == AuthError::Kind::Conflict ? invalid : other)++;
        }
      });
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(invalid, 3);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(count("users"), 1);
}

TEST_F(InvitationsTest, ResetsReplaceExpireAndAreLimited) {
  auto u = make_user("r@example.com");
  auto first = store->request_password_reset("R@example.com ");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("kyv_rst_"));
  auto second = store->request_password_reset("r@example.com");
  EXPECT_EQ(auth_message_of([&] { store->reset_password(*first, "a new long password"); }),
            "reset link is invalid or has expired");
  auto third = store->request_password_reset("r@example.com");
  auto e = auth_error_of([&] { store->request_password_reset("r@example.com"); });
  EXPECT_EQ(e.kind(), AuthError::Kind::RateLimited);
  EXPECT_EQ(e.retry_after(), 900u);
  // An unknown address answers nothing and still uses up its allowance.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(store->request_password_reset("unknown@example.com"));
  EXPECT_EQ(auth_error_of([&] { store->request_password_reset("unknown@example.com"); }).kind(),
            AuthError::Kind::RateLimited);
  EXPECT_EQ(auth_message_of([&] { store->reset_password(*second, "a new long password"); }),
            "reset link is invalid or has expired");
  // Each request cancels the link before it, so third is the live one from here on.
  second = third;

  // A link lives 3600 seconds, so this is its last valid second; the next test moves on by the
  // full 3600 and is refused.
  advance(3599);
  // Opened just so that the reset has a session to end; the count below would be 0 without it and
  // prove nothing.
  store->start_session(u.id, {});
  auto user = store->reset_password(*second, "a new long password");
  EXPECT_EQ(user.id, u.id);
  EXPECT_EQ(count("sessions"), 0);
  EXPECT_NO_THROW(store->login("r@example.com", "a new long password", {}));
  EXPECT_EQ(auth_message_of([&] { store->reset_password(*second, "another new password"); }),
            "reset link is invalid or has expired");
}

TEST_F(InvitationsTest, ResetChecksTheShapeThenThePasswordThenTheLink) {
  auto u = make_user("r@example.com");
  auto s = store->request_password_reset("r@example.com");
  // Both arguments are bad here and the link message wins, so the token's shape is judged first. A
  // well-formed token that was never stored then gets the password message, so the length check
  // comes before the lookup.
  EXPECT_EQ(auth_message_of([&] { store->reset_password("kyv_rst_short", "x"); }),
            "reset link is invalid or has expired");
  EXPECT_EQ(auth_message_of([&] { store->reset_password(secret::new_token(secret::TokenKind::Reset).text, "short"); }),
            "password too short: at least 12 characters");
  advance(3600);
  EXPECT_EQ(auth_message_of([&] { store->reset_password(*s, "a new long password"); }),
            "reset link is invalid or has expired");
  auto d = make_user("d@example.com");
  store->set_disabled(d.id, true);
  EXPECT_FALSE(store->request_password_reset("d@example.com"));
  (void)u;
}

TEST_F(InvitationsTest, PasswordChangesEndSessionsButNotTokens) {
  auto u = make_user("c@example.com", true);
  auto keep = store->start_session(u.id, {});
  auto drop = store->start_session(u.id, {});
  auto tok = store->create_api_token_scoped(u.id, std::nullopt, "t", std::nullopt, {});
  // The last argument names the session to spare. In the successful change below keep survives and
  // drop ends; passing std::nullopt later ends keep too.
  EXPECT_EQ(auth_message_of([&] { store->change_password(u.id, "wrong password!", "a new long password", keep.session.id); }),
            "current password is wrong");
  EXPECT_EQ(auth_message_of([&] { store->change_password(999, kPw, "a new long password", std::nullopt); }),
            "current password is wrong");
  store->change_password(u.id, kPw, "a new long password", keep.session.id);
  EXPECT_TRUE(store->authenticate_session(keep.secret));
  EXPECT_FALSE(store->authenticate_session(drop.secret));
  EXPECT_TRUE(store->authenticate_token(tok.secret));
  store->change_password(u.id, "a new long password", "a third long password", std::nullopt);
  EXPECT_FALSE(store->authenticate_session(keep.secret));

  store->start_session(u.id, {});
  store->set_password(u.id, "set by the host admin");
  EXPECT_EQ(count("sessions"), 0);
  EXPECT_TRUE(store->authenticate_token(tok.secret));
  EXPECT_EQ(auth_message_of([&] { store->set_password(999, "set by the host admin"); }), "user 999 not found");
  EXPECT_NO_THROW(store->login("c@example.com", "set by the host admin", {}));
}

}  // namespace
}  // namespace kyv_server::auth

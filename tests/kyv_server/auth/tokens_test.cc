/*
 * Checks the life of API tokens: minting for an org or platform-wide, the principal a check
 * returns, scopes, expiry, last use, listing and revocation. A token's rights are worked out from
 * the current state at each check, so the tests change a membership, the admin flag or the
 * disabled mark and then present the same secret again. Time moves only through advance, and
 * stored columns are read or damaged through the sqlite helper. The last test uses several threads
 * and a second store on the same file to show that checks neither wait for the writer nor accept a
 * token after it has ended.
 */
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fixture.h"

namespace kyv_server::auth {
namespace {

using kyv_core::flex::Duration;
using kyv_core::org::OrgId;
using test::auth_error_of;
using test::auth_message_of;

struct TokensTest : test::StoreFixture {
  const OrgId acme = OrgId::parse("acme");
};

TEST_F(TokensTest, OrgTokensCarryOneMembership) {
  auto admin = make_user("admin@example.com", true);
  auto viewer = make_user("v@example.com");
  auto outsider = make_user("o@example.com");
  store->set_member(acme, viewer.id, Role::Viewer);
  // A higher role in a second org, which must not show up in a token made for acme.
  store->set_member(OrgId::parse("other"), viewer.id, Role::Admin);

  auto vt = store->create_api_token_scoped(viewer.id, acme, "  ci  ", std::nullopt, {});
  EXPECT_TRUE(vt.secret.starts_with("kyv_tok_"));
  EXPECT_EQ(vt.token.name, "ci");
  auto p = store->authenticate_token(vt.secret);
  ASSERT_TRUE(p);
  // The membership carries the user's role in acme, viewer, and leaves out the admin role in the
  // other org.
  EXPECT_EQ(p->memberships, (std::vector<std::pair<OrgId, Role>>{{acme, Role::Viewer}}));
  EXPECT_FALSE(p->platform_admin);
  EXPECT_EQ(p->kind.to_json().dump(), fmt::format(R"({{"kind":"api_token","id":{},"org":"acme","name":"ci"}})", vt.token.id));

  EXPECT_EQ(auth_message_of([&] { store->create_api_token_scoped(outsider.id, acme, "x", std::nullopt, {}); }),
            "o@example.com is not a member of org acme");
  // A platform admin mints for an org they are not in and acts there as owner,
  // never with the platform-admin flag.
  auto at = store->create_api_token_scoped(admin.id, acme, "x", std::nullopt, {"read"});
  auto ap = store->authenticate_token(at.secret);
  ASSERT_TRUE(ap);
  EXPECT_EQ(ap->memberships, (std::vector<std::pair<OrgId, Role>>{{acme, Role::Owner}}));
  EXPECT_FALSE(ap->platform_admin);
  EXPECT_EQ(ap->kind.get<PrincipalKind::ApiToken>()->scopes, (std::vector<std::string>{"read"}));
  // Losing the membership ends a non-admin's org token.
  store->remove_member(acme, viewer.id);
  EXPECT_FALSE(store->authenticate_token(vt.secret));
}

TEST_F(TokensTest, PlatformWideTokensFollowTheFlag) {
  auto admin = make_user("admin@example.com", true);
  auto plain = make_user("p@example.com");
  store->set_member(acme, admin.id, Role::Member);
  EXPECT_EQ(auth_message_of([&] { store->create_api_token_scoped(plain.id, std::nullopt, "x", std::nullopt, {}); }),
            "only a platform admin can make a token without an org");
  auto t = store->create_api_token_scoped(admin.id, std::nullopt, "wide", std::nullopt, {});
  auto p = store->authenticate_token(t.secret);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->platform_admin);
  // A platform-wide token carries the admin's own memberships, here the one in acme.
  EXPECT_EQ(p->memberships.size(), 1u);
  // The flag is read at every check, not copied into the token. Taking it away refuses the token
  // but keeps the row, so giving it back makes the same secret work again.
  store->set_platform_admin(admin.id, false);
  EXPECT_FALSE(store->authenticate_token(t.secret));
  store->set_platform_admin(admin.id, true);
  EXPECT_TRUE(store->authenticate_token(t.secret));
  // Disabled: refused, kept, and working again once enabled.
  store->set_disabled(admin.id, true);
  EXPECT_FALSE(store->authenticate_token(t.secret));
  EXPECT_EQ(store->list_api_tokens(admin.id).size(), 1u);
  EXPECT_EQ(auth_message_of([&] { store->create_api_token_scoped(admin.id, acme, "x", std::nullopt, {}); }),
            "user admin@example.com is disabled");
  store->set_disabled(admin.id, false);
  EXPECT_TRUE(store->authenticate_token(t.secret));
}

TEST_F(TokensTest, NamesAndScopesAreChecked) {
  auto admin = make_user("admin@example.com", true);
  // The limit applies to the trimmed name: the second row has 103 characters, but 100 once the
  // blanks are gone. A tab inside the name is not trimmed and is refused as a control character.
  const std::pair<std::string, bool> names[] = {
      {std::string(100, 'n'), true}, {"  " + std::string(100, 'n') + " ", true}, {std::string(101, 'n'), false},
      {"   ", false},                {"a\tb", false},                             {"", false},
  };
  for (const auto& [name, ok] : names) {
    if (ok) {
      EXPECT_NO_THROW(store->create_api_token_scoped(admin.id, acme, name, std::nullopt, {}));
    } else {
      EXPECT_EQ(auth_message_of([&] { store->create_api_token_scoped(admin.id, acme, name, std::nullopt, {}); }),
                "token name: 1 to 100 characters, no control characters");
    }
  }
  // Scopes are checked first, even before the name.
  EXPECT_EQ(auth_message_of([&] { store->create_api_token_scoped(admin.id, acme, "", std::nullopt, {"write"}); }),
            "scope \"write\": read, deploy, admin or tool:GLOB");
  auto plain = store->create_api_token_scoped(admin.id, acme, "plain", std::nullopt, {});
  // An unscoped token stores NULL, not an empty list, though its JSON shows an empty list. That
  // keeps it distinct from a scopes text that cannot be read.
  EXPECT_EQ(sqlite("SELECT quote(scopes) FROM api_tokens WHERE id = " + std::to_string(plain.token.id)), "NULL");
  EXPECT_EQ(store->api_token(plain.token.id).to_json()["scopes"].dump(), "[]");
  // Scopes are trimmed first, so " deploy" and "deploy" are one entry, and the order of first
  // appearance is kept.
  auto scoped = store->create_api_token_scoped(admin.id, acme, "s", std::nullopt, {" deploy", "tool:x*", "deploy"});
  EXPECT_EQ(sqlite("SELECT scopes FROM api_tokens WHERE id = " + std::to_string(scoped.token.id)),
            R"(["deploy","tool:x*"])");
  EXPECT_EQ(auth_message_of([&] { store->api_token(999); }), "token 999 not found");
  // A damaged scopes text is never read as unscoped.
  sqlite("UPDATE api_tokens SET scopes = 'not json' WHERE id = " + std::to_string(scoped.token.id));
  // Damaged scopes raise a database error where a bad secret would just be refused. One such row
  // also makes the list of all tokens fail.
  EXPECT_EQ(auth_error_of([&] { store->authenticate_token(scoped.secret); }).kind(), AuthError::Kind::Db);
  EXPECT_EQ(auth_error_of([&] { store->list_all_api_tokens(); }).kind(), AuthError::Kind::Db);
  // This text is valid JSON but its entry is not a string, and it is refused the same way.
  sqlite("UPDATE api_tokens SET scopes = '[1]' WHERE id = " + std::to_string(scoped.token.id));
  EXPECT_EQ(auth_error_of([&] { store->api_token(scoped.token.id); }).kind(), AuthError::Kind::Db);
}

TEST_F(TokensTest, ExpiryAndLastUseOnTheClock) {
  auto admin = make_user("admin@example.com", true);
  // The half second is dropped, so the token ends at now + 90: it passes at 89 seconds and is
  // refused at exactly 90.
  auto t = store->create_api_token_scoped(admin.id, acme, "t", Duration{90, 500000000}, {});
  EXPECT_EQ(t.token.expires_at, now() + 90);
  advance(89);
  EXPECT_TRUE(store->authenticate_token(t.secret));
  advance(1);
  EXPECT_FALSE(store->authenticate_token(t.secret));
  EXPECT_EQ(store->list_api_tokens(admin.id).size(), 1u);  // refused, still listed
  // A lifetime of zero is accepted when minting, but the expiry equals the current time and the
  // token is refused from the start.
  auto zero = store->create_api_token_scoped(admin.id, acme, "z", Duration{0, 0}, {});
  EXPECT_FALSE(store->authenticate_token(zero.secret));
  // The largest unsigned value is capped at 2^62 - 1 seconds, so adding the current time cannot
  // overflow into the past.
  auto huge = store->create_api_token_scoped(admin.id, acme, "h", Duration{~0ull, 0}, {});
  EXPECT_EQ(huge.token.expires_at, now() + ((std::int64_t{1} << 62) - 1));

  auto forever = store->create_api_token_scoped(admin.id, acme, "f", std::nullopt, {});
  const auto id = std::to_string(forever.token.id);
  // Last use is written at most once a minute: the check at t0 writes, the one at 30 seconds
  // leaves t0 in place, and the one at 60 writes t0 + 60.
  const auto t0 = now();
  ASSERT_TRUE(store->authenticate_token(forever.secret));
  EXPECT_EQ(sqlite("SELECT last_used FROM api_tokens WHERE id = " + id), std::to_string(t0));
  advance(30);
  ASSERT_TRUE(store->authenticate_token(forever.secret));
  EXPECT_EQ(sqlite("SELECT last_used FROM api_tokens WHERE id = " + id), std::to_string(t0));
  advance(30);
  ASSERT_TRUE(store->authenticate_token(forever.secret));
  EXPECT_EQ(sqlite("SELECT last_used FROM api_tokens WHERE id = " + id), std::to_string(t0 + 60));
}

TEST_F(TokensTest, MalformedSecretsAndListsAndRevocation) {
  auto admin = make_user("admin@example.com", true);
  auto t = store->create_api_token_scoped(admin.id, acme, "t", std::nullopt, {});
  // A secret that is cut, one with a letter added, and one whose eight-character prefix is
  // replaced by another are refused without an exception.
  for (const std::string& s : {t.secret.substr(0, 50), t.secret + "A", "kyv_sess_" + t.secret.substr(8)}) {
    EXPECT_FALSE(store->authenticate_token(s)) << s;
  }
  store->create_api_token_scoped(admin.id, std::nullopt, "wide", std::nullopt, {});
  // The platform-wide token has no org, so it is missing from the org's list and appears in the
  // list of all tokens.
  EXPECT_EQ(store->list_org_api_tokens(acme).size(), 1u);
  EXPECT_EQ(store->list_all_api_tokens().size(), 2u);
  const auto j = store->api_token(t.token.id).to_json();
  EXPECT_EQ(j.dump(), fmt::format(R"({{"id":{},"name":"t","user_id":{},"org":"acme","created_at":{},"last_used":null,"expires_at":null,"scopes":[]}})",
                                  t.token.id, admin.id, now()));
  EXPECT_TRUE(store->revoke_api_token(t.token.id));
  // Revoking deletes the row, so a second call finds nothing and returns false.
  EXPECT_FALSE(store->revoke_api_token(t.token.id));
  EXPECT_FALSE(store->authenticate_token(t.secret));
}

// Checks run over pooled readers of their own: they go on while another
// thread holds the store's connection, and a revocation, by this store or
// by another connection to the file (the command line's), refuses the
// token at the very next check of every thread.
TEST_F(TokensTest, ChecksRunBesideTheWriterAndSeeARevocationAtOnce) {
  auto viewer = make_user("v@example.com");
  store->set_member(acme, viewer.id, Role::Viewer);
  auto t = store->create_api_token_scoped(viewer.id, acme, "t", std::nullopt, {});
  ASSERT_TRUE(store->authenticate_token(t.secret));

  {
    // held reports that the writer is inside with_db, and release keeps it there until the check
    // is done.
    std::promise<void> held, release;
    std::thread writer([&] {
      store->with_db([&](const kyv_core::sqlite::Db&) {
        held.set_value();
        release.get_future().wait();
        return 0;
      });
    });
    // Without this wait the check could run before the writer has the connection and would prove
    // nothing. If a check needed that connection, the next line would hang, because release is set
    // after it.
    held.get_future().wait();
    EXPECT_TRUE(store->authenticate_token(t.secret));
    release.set_value();
    writer.join();
  }

  struct Case {
    const char* what;
    // Ends the token in the case's own way. It must have taken effect by the time it returns,
    // since the checkers count any later accept as an error.
    std::function<void(const NewApiToken&)> end;
  };
  // A second store open beside the first, so that a revocation also arrives through a connection
  // the first store does not own.
  auto other = open_store(test::cheap_config());
  const std::vector<Case> cases = {
      {"revoked here", [&](const NewApiToken& n) { ASSERT_TRUE(store->revoke_api_token(n.token.id)); }},
      {"revoked by another connection", [&](const NewApiToken& n) { ASSERT_TRUE(other->revoke_api_token(n.token.id)); }},
      {"membership removed", [&](const NewApiToken&) { ASSERT_TRUE(store->remove_member(acme, viewer.id)); }},
      {"user disabled", [&](const NewApiToken&) { store->set_disabled(viewer.id, true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes what an earlier case left behind, a disabled user or a missing membership; minting a
    // token would fail otherwise.
    store->set_disabled(viewer.id, false);
    store->set_member(acme, viewer.id, Role::Viewer);
    const auto tok = store->create_api_token_scoped(viewer.id, acme, "c", std::nullopt, {});
    std::atomic<bool> ended{false}, stop{false};
    std::atomic<int> late_accepts{0}, checks{0};
    std::vector<std::thread> checkers;
    for (int i = 0; i < 4; ++i) {
      checkers.emplace_back([&] {
        while (!stop) {
          // The flag is read before the check starts. If it is already set, the token had ended
          // before this check began, so an accept is a real error. Read afterwards, it would also
          // blame a check that passed just before the end.
          const bool after = ended.load();
          const bool ok = store->authenticate_token(tok.secret).has_value();
          if (after && ok) ++late_accepts;
          ++checks;
        }
      });
    }
    while (checks < 50) std::this_thread::yield();
    // By now at least 50 checks have run, so the token ends while the four threads are busy with
    // it.
    c.end(tok);
    // Set after end has returned; set earlier, it would count accepts made while the change was
    // still under way.
    ended = true;
    // Waits for 50 further checks. At most four of them, one per thread, can have begun before the
    // flag was set, so the rest do test the ended token.
    const int seen = checks;
    while (checks < seen + 50) std::this_thread::yield();
    stop = true;
    // The threads refer to locals of this round, so they must finish before the round does.
    for (auto& th : checkers) th.join();
    EXPECT_EQ(late_accepts, 0);
    EXPECT_FALSE(store->authenticate_token(tok.secret));
  }
}

}  // namespace
}  // namespace kyv_server::auth

/*
 * Exercises password login, session lifetimes and sign-in throttling against a test clock stepped
 * with advance(). A typical case creates a user, gets a secret from login or start_session, moves
 * the clock to one side of a deadline, and checks both the store's answer and the row left in
 * SQLite. The fixture's store is the shared state; its lifetimes of 1000 s and 300 s are where
 * most of the numbers come from. The RateLimiter cases stand apart: they use no store and pass the
 * time in as an argument.
 */
#include <sys/resource.h>

#include <thread>

#include <fmt/format.h>

#include "fixture.h"
#include "kyv_server/auth/limit.h"

namespace kyv_server::auth {
namespace {

using kyv_core::org::OrgId;
using test::auth_error_of;
using test::auth_message_of;

// Must stay equal to the password make_user gives its accounts, since the successful logins below
// depend on it.
constexpr const char* kPw = "a long enough password";

// SetUp replaces the base version without calling it, so the store is opened here with a 1000 s
// maximum age and a 300 s idle limit.
struct SessionsTest : test::StoreFixture {
  void SetUp() override {
    auto c = test::cheap_config();
    c.session_max_age = {1000, 0};
    c.session_idle = {300, 0};
    store = open_store(c);
  }
};

TEST_F(SessionsTest, SignInMakesASessionThatAuthenticates) {
  auto u = make_user("ann@example.com");
  store->set_member(OrgId::parse("acme"), u.id, Role::Member);
  auto ns = store->login(" ANN@example.com ", kPw, {std::string("Mozilla\x01/5.0"), std::string("10.0.0.1")});
  EXPECT_TRUE(ns.secret.starts_with("kyv_sess_"));
  EXPECT_EQ(ns.session.user_agent, "Mozilla/5.0");
  EXPECT_EQ(ns.session.expires_at, now() + 1000);
  EXPECT_EQ(ns.session.idle_expires_at, now() + 300);
  auto p = store->authenticate_session(ns.secret);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->user.id, u.id);
  EXPECT_EQ(p->kind.to_json().dump(), fmt::format(R"({{"kind":"session","id":{}}})", ns.session.id));
  EXPECT_EQ(p->memberships.size(), 1u);
  // Compared as text, so the order of the JSON fields is fixed as well as their values.
  EXPECT_EQ(ns.session.to_json().dump(),
            fmt::format(R"({{"id":{},"user_id":{},"created_at":{},"last_seen":{},"expires_at":{},"idle_expires_at":{},"user_agent":"Mozilla/5.0","ip":"10.0.0.1"}})",
                        ns.session.id, u.id, now(), now(), now() + 1000, now() + 300));
  // The secret is stored only as its digest.
  EXPECT_EQ(count("sessions WHERE token_hash = x'" + [&] {
              std::string hex;
              // unsigned char matters: a byte of 0x80 or more would format as a negative number
              // through a signed char and spoil the blob literal.
              for (unsigned char c : secret::hash_token(ns.secret)) hex += fmt::format("{:02x}", c);
              return hex;
            }() + "'"),
            1);
  EXPECT_TRUE(store->logout(ns.secret));
  // The first logout deleted the session, so a second one finds nothing and reports false.
  EXPECT_FALSE(store->logout(ns.secret));
  EXPECT_FALSE(store->authenticate_session(ns.secret));
}

TEST_F(SessionsTest, EveryFailedSignInLooksTheSame) {
  auto u = make_user("ann@example.com");
  make_user("sso@example.com", false, std::nullopt);
  auto d = make_user("off@example.com");
  store->set_disabled(d.id, true);
  // Unknown address, wrong password, account without a password, disabled account and malformed
  // address. Each address is tried once, which keeps the per-e-mail limit out of the way.
  const std::pair<std::string, std::string> cases[] = {
      {"nobody@example.com", kPw}, {"ann@example.com", "the wrong password"}, {"sso@example.com", kPw},
      {"off@example.com", kPw},    {"not an address", kPw},
  };
  for (const auto& [email, pw] : cases) {
    auto e = auth_error_of([&] { store->login(email, pw, {}); });
    EXPECT_EQ(e.kind(), AuthError::Kind::InvalidCredentials) << email;
    EXPECT_EQ(e.message(), "invalid email or password");
  }
  (void)u;
}

TEST_F(SessionsTest, MalformedSecretsAreNoSession) {
  auto ns = store->start_session(make_user("a@example.com").id, {});
  // The prefix is 9 characters and the body 43, 52 in all. The variants below are one short, one
  // long, or the right length with a wrong prefix or last character; kyv_tok_ is one character
  // shorter, so the added x restores 52.
  const std::string body = ns.secret.substr(9);
  for (const std::string& s : {ns.secret.substr(0, 51), ns.secret + "x", "KYV_SESS_" + body,
                               "kyv_sess_" + body.substr(0, 42) + "+", "kyv_sess_" + body.substr(0, 42) + "=",
                               "kyv_tok_" + body + "x"}) {
    EXPECT_FALSE(store->session(s)) << s;
    EXPECT_FALSE(store->logout(s)) << s;
  }
  // Well formed but never stored, so this one fails on the lookup and not on its shape.
  EXPECT_FALSE(store->session(secret::new_token(secret::TokenKind::Session).text));
  EXPECT_TRUE(store->session(ns.secret));
}

TEST_F(SessionsTest, DeadlinesAreExact) {
  const auto uid = make_user("a@example.com").id;
  // At the idle deadline the session is gone, row and all.
  auto idle = store->start_session(uid, {});
  advance(299);
  EXPECT_TRUE(store->session(idle.secret));  // written: 299 >= 60
  // The previous use moved the idle deadline, so 598 s after the start the session still lives. A
  // further 300 s lands exactly on the deadline, which already counts as expired.
  advance(299);
  EXPECT_TRUE(store->session(idle.secret));
  advance(300);
  EXPECT_FALSE(store->session(idle.secret));
  EXPECT_EQ(count("sessions WHERE id = " + std::to_string(idle.session.id)), 0);

  // At the max age, however recently used.
  auto aged = store->start_session(uid, {});
  // Four steps of 249 s reach 996 s. Each is under the idle limit of 300, so only the maximum age
  // can end this session.
  for (int i = 0; i < 4; ++i) {
    advance(249);
    ASSERT_TRUE(store->session(aged.secret));
  }
  advance(3);  // 999
  EXPECT_TRUE(store->session(aged.secret));
  advance(1);  // 1000
  EXPECT_FALSE(store->session(aged.secret));
  EXPECT_EQ(count("sessions"), 0);
}

TEST_F(SessionsTest, LastSeenIsWrittenAtMostOncePerMinute) {
  auto ns = store->start_session(make_user("a@example.com").id, {});
  const auto id = std::to_string(ns.session.id);
  const auto t0 = now();
  // Below 60 s a lookup neither writes nor reports a new last_seen, so the idle deadline can trail
  // real use by up to 59 s.
  advance(59);
  auto s = store->session(ns.secret);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first.last_seen, t0);
  EXPECT_EQ(sqlite("SELECT last_seen FROM sessions WHERE id = " + id), std::to_string(t0));
  advance(1);
  s = store->session(ns.secret);
  EXPECT_EQ(s->first.last_seen, t0 + 60);
  EXPECT_EQ(s->first.idle_expires_at, t0 + 60 + 300);
  EXPECT_EQ(sqlite("SELECT last_seen FROM sessions WHERE id = " + id), std::to_string(t0 + 60));
}

TEST_F(SessionsTest, IdleDeadlineNeverPassesTheMaxAge) {
  auto c = test::cheap_config();
  c.session_max_age = {100, 0};
  c.session_idle = {5000, 0};
  auto s = open_store(c);
  auto ns = s->start_session(make_user("a@example.com").id, {});
  EXPECT_EQ(ns.session.idle_expires_at, ns.session.expires_at);
  // A huge setting is capped, not overflowed.
  c.session_max_age = {~0ull, 0};
  c.session_idle = {~0ull, 0};
  auto s2 = open_store(c);
  auto big = s2->start_session(1, {});
  // The lifetime is capped at 2^62 - 1 seconds, which leaves room to add the current time without
  // overflowing a signed 64-bit value.
  EXPECT_EQ(big.session.expires_at, now() + ((std::int64_t{1} << 62) - 1));
  EXPECT_TRUE(s2->session(big.secret));
}

TEST_F(SessionsTest, ListRevokeAndLastActive) {
  auto a = make_user("a@example.com");
  auto b = make_user("b@example.com");
  auto s1 = store->start_session(a.id, {});
  advance(10);
  // Over-long client details are cut, not refused: 300 characters become 256 and 70 become 64.
  auto s2 = store->start_session(a.id, {std::string(300, 'x'), std::string(70, '1')});
  EXPECT_EQ(s2.session.user_agent->size(), 256u);
  EXPECT_EQ(s2.session.ip->size(), 64u);
  auto list = store->list_sessions(a.id);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, s2.session.id);  // newest first
  // Revoking needs the owner's id too; b cannot end a session of a, even with the right session
  // id.
  EXPECT_FALSE(store->revoke_session(b.id, s1.session.id));
  EXPECT_TRUE(store->revoke_session(a.id, s1.session.id));
  EXPECT_EQ(store->list_sessions(a.id).size(), 1u);

  // An expired session not yet swept is not listed but still counts.
  const auto seen = now();
  // 400 s exceeds the idle limit of 300. Listing hides the expired row but leaves it stored, so
  // last_active can still read it.
  advance(400);
  EXPECT_TRUE(store->list_sessions(a.id).empty());
  EXPECT_EQ(store->last_active(a.id), seen);
  EXPECT_FALSE(store->last_active(b.id));
  store->set_member(OrgId::parse("acme"), a.id, Role::Member);
  auto tok = store->create_api_token_scoped(a.id, OrgId::parse("acme"), "t", std::nullopt, {});
  ASSERT_TRUE(store->authenticate_token(tok.secret));
  EXPECT_EQ(store->last_active(a.id), now());
}

TEST_F(SessionsTest, RateLimitsPerEmailAndPerAddress) {
  make_user("ann@example.com");
  for (int i = 0; i < 5; ++i) {
    // The two spellings share one bucket because the address is normalized first. Empty metadata
    // carries no address, so just the e-mail bucket is charged.
    EXPECT_EQ(auth_error_of([&] { store->login(i % 2 ? "Ann@Example.com " : "ann@example.com", "wrong password!", {}); })
                  .kind(),
              AuthError::Kind::InvalidCredentials);
  }
  // The sixth attempt in the same second, even with the right password.
  auto e = auth_error_of([&] { store->login("ann@example.com", kPw, {}); });
  EXPECT_EQ(e.kind(), AuthError::Kind::RateLimited);
  EXPECT_EQ(e.retry_after(), 60u);
  EXPECT_EQ(e.message(), "too many attempts; try again in 60s");
  // One attempt comes back every 60 s, enough for the single login that follows.
  advance(60);
  EXPECT_NO_THROW(store->login("ann@example.com", kPw, {}));

  // Per address: 20 at once, whatever the e-mail.
  const LoginMeta from{std::nullopt, std::string("192.0.2.7")};
  // A different e-mail each time keeps those buckets nearly full, so the 21st attempt is stopped
  // by the address, which regains one attempt every 6 s.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(auth_error_of([&] { store->login(fmt::format("u{}@example.com", i), "x", from); }).kind(),
              AuthError::Kind::InvalidCredentials);
  }
  e = auth_error_of([&] { store->login("fresh@example.com", "x", from); });
  EXPECT_EQ(e.kind(), AuthError::Kind::RateLimited);
  EXPECT_EQ(e.retry_after(), 6u);
  // Refused by the address, the e-mail's bucket was not touched.
  for (int i = 0; i < 5; ++i) {
    // Five attempts fit only if the bucket is still full; had the refused call cost one, the fifth
    // would be RateLimited.
    EXPECT_EQ(auth_error_of([&] { store->login("fresh@example.com", "x", {}); }).kind(),
              AuthError::Kind::InvalidCredentials);
  }
}

TEST(RateLimiterTest, RefillAndRetryAfter) {
  // Three takes at once, then one more per 900 s. take returns nothing on success and otherwise
  // the seconds to wait: at 450 half a take has come back, so 450 remain.
  limit::RateLimiter l(3, 900);
  EXPECT_FALSE(l.take("k", 0));
  EXPECT_FALSE(l.take("k", 0));
  EXPECT_FALSE(l.take("k", 0));
  EXPECT_EQ(l.take("k", 0), 900u);
  EXPECT_EQ(l.take("k", 450), 450u);
  EXPECT_FALSE(l.take("k", 900));
  // A clock going back refills nothing.
  EXPECT_EQ(l.take("k", 100), 900u);
  limit::RateLimiter fast(1, 0.25);
  EXPECT_FALSE(fast.take("k", 0));
  EXPECT_EQ(fast.take("k", 0), 1u);  // at least one second
}

TEST(RateLimiterTest, FullMapRefusesNewKeysWhileKnownKeysWork) {
  limit::RateLimiter l(5, 60);
  // Fills the map to its 10,000 keys. One second later no bucket has refilled, so none can be
  // dropped for a newcomer, while key7 still has four takes left.
  for (int i = 0; i < 10000; ++i) ASSERT_FALSE(l.take("key" + std::to_string(i), 0));
  EXPECT_EQ(l.size(), 10000u);
  EXPECT_EQ(l.take("newcomer", 1), 60u);
  EXPECT_FALSE(l.take("key7", 1));
  // Once buckets are full again the sweep makes room.
  EXPECT_FALSE(l.take("newcomer", 10000));
  EXPECT_LE(l.size(), 10000u);
}

TEST_F(SessionsTest, ParallelSignInsOfDistinctUsersAllSucceed) {
  constexpr int kUsers = 8;
  for (int i = 0; i < kUsers; ++i) make_user(fmt::format("p{}@example.com", i));
  std::vector<std::string> secrets(kUsers);
  {
    // The threads join when this block ends, so every secret is written before it is read. Each
    // thread writes its own element and needs no lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kUsers; ++i) {
      threads.emplace_back([&, i] { secrets[i] = store->login(fmt::format("p{}@example.com", i), kPw, {}).secret; });
    }
  }
  for (const auto& s : secrets) EXPECT_TRUE(store->authenticate_session(s));
  EXPECT_EQ(count("sessions"), kUsers);
}

TEST_F(SessionsTest, AnyStartedSessionSweepsExpiredRows) {
  auto uid = make_user("a@example.com").id;
  auto old = store->start_session(uid, {});
  auto inv = store->create_invitation(uid, OrgId::parse("acme"), "x@example.com", Role::Member);
  // Seven days is past the session's maximum age and the invitation's lifetime.
  advance(7 * 86400);
  // A provider sign-in, not a password one, still sweeps.
  store->external_sign_in({"github", "7", std::string("a@example.com"), std::nullopt, true}, std::nullopt, false);
  store->start_session(uid, {});
  // SQLite may reuse a freed row id unless the table uses AUTOINCREMENT, so the old row is looked
  // up by creation time.
  EXPECT_EQ(count("sessions WHERE created_at = " + std::to_string(old.session.created_at)), 0);
  EXPECT_EQ(count("invitations"), 0);
  EXPECT_EQ(count("sessions"), 1);
}

TEST_F(SessionsTest, AnOutsizedStoredHashAnswersAtOnce) {
  auto u = make_user("big@example.com");
  // Argon2 counts m in KiB, so this hash asks for about 4 TiB. Login has to turn it down before
  // allocating, with the same message as a wrong password.
  sqlite("UPDATE users SET password_hash = '$argon2id$v=19$m=4294967295,t=2,p=1$YWJjZGVmZ2hpamtsbW5vcA$"
         "llg/ojSc4FazCWICz95MeaZu8l/uVl4EySDy9ZABmQg' WHERE id = " + std::to_string(u.id));
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(auth_message_of([&] { store->login("big@example.com", kPw, {}); }), "invalid email or password");
  getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is the peak and does not fall, so the difference is how far login raised it; the
  // bound is 64 MiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // KiB: no gigabytes were touched
}

}  // namespace
}  // namespace kyv_server::auth

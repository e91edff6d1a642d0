// The SSH gateway's pure parts: sshd's login line, the failure text, the
// first ordinary user, whose keys a caller may use, and what ends an open
// session, against a real identity store.
#include "kyv_daemon/ssh.h"

#include <gtest/gtest.h>

#include "callers.h"
#include "kyv_core/error.h"
#include "support/paths.h"

namespace kyv_daemon::daemon::ssh {
namespace {

using kyv_core::error::Error;
using kyv_core::org::OrgId;
using kyv_server::auth::PrincipalKind;
using kyv_server::auth::Role;
namespace t = kyv_daemon::testing;

TEST(SshLogin, LineTable) {
  struct Case {
    std::string line;
    std::optional<Login> want;
  };
  std::vector<Case> cases = {
      {"Accepted publickey for alice from 10.0.0.1 port 22 ssh2: ED25519 SHA256:abc, extra",
       Login{"alice", "SHA256:abc"}},
      {"Accepted publickey for dev from UNKNOWN port 65535 ssh2: RSA SHA256:Xy+/z0", Login{"dev", "SHA256:Xy+/z0"}},
      {"Accepted publickey for bob from 1.2.3.4 port 1 ssh2: ED25519 MD5:aa", std::nullopt},
      {"Accepted publickey for bob from 1.2.3.4 port 1", std::nullopt},
      {"Failed publickey for bob from 1.2.3.4 port 1 ssh2: ED25519 SHA256:abc", std::nullopt},
      {"Accepted password for bob from 1.2.3.4 port 1 ssh2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(login_line(c.line), c.want) << c.line;
}

TEST(SshLogin, ChunksSplitLinesAndLongGarbage) {
  LoginScan split;
  EXPECT_FALSE(split.feed("Server listening\nAccepted publickey for al"));
  EXPECT_FALSE(split.feed("ice from 1.2.3.4 port 5 ssh2: ED25519 SHA256:q"));
  EXPECT_TRUE(split.feed("rs,\nmore\n"));
  EXPECT_EQ(split.login, (Login{"alice", "SHA256:qrs"}));
  EXPECT_FALSE(split.feed("Accepted publickey for eve from x port 1 ssh2: ED25519 SHA256:zz\n"));
  EXPECT_EQ(split.login->user, "alice");

  LoginScan long_line;
  EXPECT_FALSE(long_line.feed(std::string(5000, 'x')));
  EXPECT_TRUE(long_line.line.empty());
  EXPECT_TRUE(long_line.feed("\nAccepted publickey for a from b port 1 ssh2: ED25519 SHA256:k\n"));
}

TEST(SshWhy, LastThreeLinesCleaned) {
  EXPECT_EQ(why("web", "exited with code 255", ""), "sshd in web exited with code 255");
  EXPECT_EQ(why("web", "exited with code 255", "\n  \n"), "sshd in web exited with code 255");
  EXPECT_EQ(why("web", "exited with code 255", "one\ntwo\n\n three \nfour\n"),
            "sshd in web exited with code 255: two; three; four");
  // A guest cannot reach the person's terminal with escape sequences.
  EXPECT_EQ(why("web", "failed (x)", "bad \x1b]0;owned\x07key\tnow\x1b[2J\r\n"),
            "sshd in web failed (x): bad ]0;ownedkey\tnow[2J");
}

TEST(SshFirstUser, Table) {
  struct Case {
    std::string passwd;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"root:x:0:0::/root:/bin/bash\nb:x:1001:1001::/home/b:/bin/sh\na:x:1000:1000::/home/a:/bin/bash\n", "a"},
      {"svc:x:1000:1000::/:/usr/sbin/nologin\nno:x:1001:1001::/:/bin/false\n", std::nullopt},
      {"big:x:60000:1::/:/bin/sh\nlow:x:999:1::/:/bin/sh\n", std::nullopt},
      {"first:x:1000:1::/:\nsecond:x:1000:1::/:/bin/sh\n", "first"},
      {"garbage line\nok:x:1500:1::/home/ok:/bin/zsh", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_user(c.passwd), c.want) << c.passwd;
}

class SshGrant : public ::testing::Test {
 protected:
  void SetUp() override {
    store = kyv_server::auth::AuthStore::open_with(dir.path() / "kyv.db", {});
    ann = store->create_user("ann@example.com", "Ann", std::nullopt, false).id;
    root = store->create_user("root@example.com", "Root", std::nullopt, true).id;
    store->set_member(OrgId::default_org(), ann, Role::Member);
    key = store->add_ssh_key(ann, kKey, std::nullopt).fingerprint;
  }
  Caller principal_of(std::int64_t id, PrincipalKind kind) {
    kyv_server::auth::Principal p;
    p.user = store->user(id);
    p.kind = std::move(kind);
    return t::of(std::move(p));
  }
  static constexpr const char* kKey =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB3U8WMYn4dqqTNkMZwrE+BnmpcSTBjsTqklPU1Iw3xF t";
  kyv_test::TempDir dir;
  std::shared_ptr<kyv_server::auth::AuthStore> store;
  std::int64_t ann = 0, root = 0;
  std::string key;
};

TEST_F(SshGrant, WhoseKeys) {
  auto sess = principal_of(ann, PrincipalKind{PrincipalKind::Session{1}});
  struct Case {
    std::string what;
    Caller caller;
    std::optional<std::string> as;
    std::string want;  // an e-mail, or the error
  };
  std::vector<Case> cases = {
      {"own account", sess, std::nullopt, "ann@example.com"},
      {"own e-mail in other case", sess, "ANN@Example.com", "ann@example.com"},
      {"someone else", sess, "root@example.com",
       "forbidden: as=root@example.com: you may only use your own SSH keys (ann@example.com)"},
      {"local without as", t::local(), std::nullopt,
       "say whose SSH keys to let in: kyv ssh-proxy --as EMAIL (this caller has no kyv account)"},
      {"local with as", t::local(), "ann@example.com", "ann@example.com"},
      {"local, unknown", t::local(), "nobody@example.com", "kyv account nobody@example.com not found"},
      {"superadmin without account", t::superadmin(), std::nullopt,
       "say whose SSH keys to let in: kyv ssh-proxy --as EMAIL (this caller has no kyv account)"},
      {"superadmin with as", t::superadmin(), "root@example.com", "root@example.com"},
      {"edge identity", t::access("ann@example.com"), std::nullopt,
       "forbidden: SSH needs a kyv account: sign in with an API token (kyv token create)"},
      {"workspace token", t::workspace("default"), std::nullopt,
       "forbidden: SSH needs a kyv account: sign in with an API token (kyv token create)"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = account_for(*store, c.caller, c.as).email;
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST_F(SshGrant, RevalidationEndsWhatNoLongerHolds) {
  auto token = store->create_api_token_scoped(ann, OrgId::default_org(), "ci", std::nullopt, {});
  auto signin = store->start_session(ann, {});
  Grant by_token{OrgId::default_org(), PrincipalKind{PrincipalKind::ApiToken{token.token.id, "ci", std::nullopt, {}}},
                 ann};
  Grant by_session{OrgId::default_org(), PrincipalKind{PrincipalKind::Session{signin.session.id}}, ann};
  Grant local{OrgId::default_org(), std::nullopt, ann};

  EXPECT_EQ(revalidate(*store, by_token, key), std::nullopt);
  EXPECT_EQ(revalidate(*store, by_session, std::nullopt), std::nullopt);
  EXPECT_EQ(revalidate(*store, local, std::string("SHA256:unknown")),
            "the SSH key that opened this session (SHA256:unknown) was removed from the account");
  // No fingerprint yet: the key is not looked at.
  EXPECT_EQ(revalidate(*store, local, std::nullopt), std::nullopt);

  ASSERT_TRUE(store->revoke_session(ann, signin.session.id));
  EXPECT_EQ(revalidate(*store, by_session, key), "the sign-in that opened this session ended");
  ASSERT_TRUE(store->revoke_api_token(token.token.id));
  EXPECT_EQ(revalidate(*store, by_token, key), "the API token that opened this session was revoked");

  Grant by_edge{OrgId::default_org(), PrincipalKind{PrincipalKind::Access{}}, ann};
  EXPECT_EQ(revalidate(*store, by_edge, key), std::nullopt);
  store->set_member(OrgId::default_org(), ann, Role::Viewer);
  EXPECT_EQ(revalidate(*store, by_edge, key),
            "ann@example.com may no longer exec in org default (removed, or now a viewer)");
  // The local caller's grant looks at no membership.
  EXPECT_EQ(revalidate(*store, local, key), std::nullopt);

  store->set_disabled(ann, true);
  EXPECT_EQ(revalidate(*store, local, key), "the kyv account that opened this session was disabled");
  Grant gone{OrgId::default_org(), std::nullopt, 9999};
  EXPECT_EQ(revalidate(*store, gone, std::nullopt), "the kyv account that opened this session is gone");

  // A platform admin is never ended for membership.
  Grant admin{OrgId::parse("acme"), PrincipalKind{PrincipalKind::Access{}}, root};
  EXPECT_EQ(revalidate(*store, admin, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace kyv_daemon::daemon::ssh

namespace kyv_daemon::daemon::ssh {
namespace {

namespace term = kyv_server::server::terminal;

// A relayed session's answers in order, then idle; what was closed.
class Scripted : public term::Pty {
 public:
  explicit Scripted(std::vector<term::PtyOutput> outs) : outs_(std::move(outs)) {}
  void input(std::string_view) override {}
  void resize(std::uint16_t, std::uint16_t) override {}
  term::PtyOutput output(std::chrono::milliseconds) override {
    if (next_ >= outs_.size()) return term::PtyIdle{};
    return outs_[next_++];
  }
  void close() override { ++*closes; }
  std::optional<std::string> target() const override { return "s1:web"; }
  std::optional<nlohmann::json> details() const override { return std::nullopt; }
  std::shared_ptr<int> closes = std::make_shared<int>(0);

 private:
  std::vector<term::PtyOutput> outs_;
  std::size_t next_ = 0;
};

TEST(SshBridged, TakesTheAgentsLoginNoticeAndRevalidatesHere) {
  kyv_core::clock::FakeClock clock;
  auto remote = std::make_unique<Scripted>(std::vector<term::PtyOutput>{
      term::PtyControl{{{"type", "accepted"}, {"user", 7}}},
      term::PtyControl{{{"type", "accepted"}, {"user", "debian"}, {"fingerprint", "SHA256:abc"}}},
      term::PtyData{"banner"}});
  auto closes = remote->closes;
  std::vector<std::optional<std::string>> checked;
  std::vector<std::string> touched;
  std::optional<std::string> reason;
  Bridged b(
      std::move(remote), "s1",
      [&](const std::optional<std::string>& fp) {
        checked.push_back(fp);
        return reason;
      },
      [&](const std::string& fp) { touched.push_back(fp); }, clock);

  EXPECT_EQ(b.details(), nlohmann::json({{"server", "s1"}}));
  // A notice without a fingerprint changes nothing; neither reaches the client.
  EXPECT_TRUE(std::holds_alternative<term::PtyIdle>(b.output(std::chrono::milliseconds(0))));
  EXPECT_TRUE(touched.empty());
  EXPECT_TRUE(std::holds_alternative<term::PtyIdle>(b.output(std::chrono::milliseconds(0))));
  EXPECT_EQ(touched, std::vector<std::string>{"SHA256:abc"});
  EXPECT_EQ(b.details(),
            nlohmann::json({{"server", "s1"}, {"ssh_user", "debian"}, {"fingerprint", "SHA256:abc"}}));
  auto data = b.output(std::chrono::milliseconds(0));
  ASSERT_TRUE(std::holds_alternative<term::PtyData>(data));
  EXPECT_EQ(std::get<term::PtyData>(data).bytes, "banner");
  EXPECT_EQ(b.target(), "s1:web");

  // Revalidation waits for 15 s and a poll, with the learned fingerprint.
  clock.advance(std::chrono::seconds(14));
  b.output(std::chrono::milliseconds(0));
  EXPECT_TRUE(checked.empty());
  clock.advance(std::chrono::seconds(1));
  b.output(std::chrono::milliseconds(0));
  EXPECT_EQ(checked, (std::vector<std::optional<std::string>>{"SHA256:abc"}));
  EXPECT_EQ(*closes, 0);
  reason = "the kyv account that opened this session was disabled";
  clock.advance(std::chrono::seconds(15));
  auto ended = b.output(std::chrono::milliseconds(0));
  ASSERT_TRUE(std::holds_alternative<term::PtyFailed>(ended));
  EXPECT_EQ(std::get<term::PtyFailed>(ended).message, *reason);
  EXPECT_EQ(*closes, 1);
}

}  // namespace
}  // namespace kyv_daemon::daemon::ssh

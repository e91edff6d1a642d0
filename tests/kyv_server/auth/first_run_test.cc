// The whole road on a new file with the daemon's own settings: two
// processes open it, setup makes the first admin, who signs in, holds a
// session and a token, and is refused once disabled.
#include <regex>

#include "fixture.h"
#include "process.h"

namespace kyv_server::auth {
namespace {

using kyv_core::org::OrgId;

TEST(FirstRunTest, FromANewFileToARefusedDisabledAdmin) {
  kyv_test::TempDir dir;
  const auto path = dir.path() / "state" / "kyv.db";
  const AuthConfig daemon_settings;  // 19456 KiB, 2 passes, 1 lane
  const auto codes = test::in_processes(2, [&](int) {
    auto s = AuthStore::open_with(path, daemon_settings);
    return s->setup_needed() ? 0 : 1;
  });
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));

  auto store = AuthStore::open_with(path, daemon_settings);
  const std::string pw = "the first admin's password";
  auto admin = store->first_admin("Root@Example.com", "Root", pw, std::nullopt);
  EXPECT_TRUE(admin.platform_admin);
  EXPECT_EQ(store->role_of(admin.id, OrgId::default_org()), Role::Owner);

  const auto stored = kyv_test::run_command("sqlite3 '" + path.string() + "' 'SELECT password_hash FROM users'").out;
  EXPECT_TRUE(std::regex_match(stored, std::regex(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}\n)")))
      << stored;

  auto ns = store->login("root@example.com", pw, {std::string("test"), std::string("127.0.0.1")});
  auto session = store->authenticate_session(ns.secret);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->platform_admin);
  auto tok = store->create_api_token_scoped(admin.id, OrgId::default_org(), "cli", std::nullopt, {});
  auto by_token = store->authenticate_token(tok.secret);
  ASSERT_TRUE(by_token);
  EXPECT_EQ(by_token->role_in(OrgId::default_org()), Role::Owner);

  store->set_disabled(admin.id, true);
  EXPECT_FALSE(store->authenticate_session(ns.secret));
  EXPECT_FALSE(store->authenticate_token(tok.secret));
  EXPECT_EQ(test::auth_message_of([&] { store->login("root@example.com", pw, {}); }), "invalid email or password");
}

}  // namespace
}  // namespace kyv_server::auth

// A fresh kyv serve set up and used as a person would: curl with cookie
// jars against the loopback listener, ssh-keygen for a key, the reference
// MCP client, sqlite3 for the audit rows, and chromium for the browser's
// view of the session cookie.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "serve_support.h"
#include "support/cookie_client.h"
#include "support/paths.h"

namespace {

using daemon_test::Serve;
using daemon_test::shell_quote;
using nlohmann::json;
namespace fs = std::filesystem;

using Browser = kyv_test::CookieClient;

std::string token_file_text(const fs::path& p) {
  std::ifstream in(p);
  std::string t;
  std::getline(in, t);
  return t;
}

TEST(AccountsEndToEnd, AFreshDaemonIsSetUpSignedIntoAndUsedWithCurl) {
  kyv_test::Sim sim;
  Serve s(sim);
  ASSERT_TRUE(s.start()) << s.err();

  // The setup token: in a 0600 file and in the logged link, the same.
  const fs::path file = s.state() / "setup-token";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string token = token_file_text(file);
  std::smatch m;
  const std::string err = s.err();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("otherwise open /setup#(kyv_setup_[A-Za-z0-9_-]{43}) "))) << err;
  EXPECT_EQ(m[1].str(), token);

  kyv_test::TempDir jars;
  Browser ada(s.port(), jars.path() / "ada"), ada2(s.port(), jars.path() / "ada2"),
      bob(s.port(), jars.path() / "bob"), anon(s.port(), jars.path() / "anon");
  const std::string pw = "correct horse battery staple";

  EXPECT_EQ(anon.call("GET", "/api/v1/auth/setup").body, (json{{"edge", nullptr}, {"needed", true}}));
  auto setup = ada.call("POST", "/api/v1/auth/setup",
                        {{"setup_token", token}, {"email", "Ada@Example.com"}, {"name", "Ada"}, {"password", pw}});
  ASSERT_EQ(setup.status, 201) << setup.head << setup.body.dump();
  EXPECT_NE(setup.head.find("HttpOnly; SameSite=Lax"), std::string::npos) << setup.head;
  EXPECT_EQ(setup.head.find("Secure"), std::string::npos) << setup.head;
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(ada.call("GET", "/api/v1/auth/me").body["user"]["email"], "ada@example.com");
  EXPECT_EQ(anon.call("POST", "/api/v1/auth/setup", {{"setup_token", token}, {"email", "x@y.z"}, {"password", pw}})
                .body["message"],
            "setup is already done");

  // A second sign-in, then a token minted, used as a bearer over REST and
  // MCP, and revoked.
  ASSERT_EQ(ada2.call("POST", "/api/v1/auth/login", {{"email", "ada@example.com"}, {"password", pw}}).status, 200);
  auto minted = ada.call("POST", "/api/v1/auth/tokens", {{"name", "cli"}});
  ASSERT_EQ(minted.status, 201) << minted.body.dump();
  const std::string bearer = "Authorization: Bearer " + minted.body["token"].get<std::string>();
  EXPECT_EQ(anon.call("GET", "/api/v1/auth/me", nullptr, {bearer}).body["auth"]["kind"], "api_token");
  auto whoami = anon.call("POST", "/api/v1/tools/whoami", json::object(), {bearer});
  EXPECT_EQ(whoami.body["result"]["user"]["email"], "ada@example.com") << whoami.body.dump();
  auto mcp = kyv_test::run_command(fmt::format("cd {} && node call.mjs http://127.0.0.1:{}/mcp {} {} 2>&1",
                                               daemon_test::sdk_dir().string(), s.port(),
                                               shell_quote(R"([{"name":"whoami"}])"), shell_quote(bearer)));
  ASSERT_EQ(mcp.status, 0) << mcp.out;
  const json over_mcp = json::parse(mcp.out.substr(mcp.out.rfind("{\"tools\"")));
  EXPECT_EQ(over_mcp["results"][0]["structuredContent"]["user"]["email"], "ada@example.com");
  EXPECT_EQ(ada.call("DELETE", fmt::format("/api/v1/auth/tokens/{}", minted.body["info"]["id"].get<long>())).status,
            204);
  EXPECT_EQ(anon.call("GET", "/api/v1/auth/me", nullptr, {bearer}).status, 401);

  // An SSH key, fingerprinted as ssh-keygen does.
  const fs::path key = jars.path() / "id";
  ASSERT_EQ(kyv_test::run_command(fmt::format("ssh-keygen -q -t ed25519 -N '' -C ada@laptop -f {}", key.string())).status,
            0);
  std::string line = token_file_text(key.string() + ".pub");
  auto added = ada.call("POST", "/api/v1/auth/ssh-keys", {{"public_key", line}});
  ASSERT_EQ(added.status, 201) << added.body.dump();
  const std::string fp = kyv_test::run_command(fmt::format("ssh-keygen -lf {}.pub", key.string())).out;
  EXPECT_NE(fp.find(added.body["ssh_key"]["fingerprint"].get<std::string>()), std::string::npos) << fp;

  // A password change keeps this session and ends the other.
  const std::string pw2 = "another long passphrase";
  EXPECT_EQ(ada.call("POST", "/api/v1/auth/password", {{"current_password", pw}, {"new_password", pw2}}).status, 204);
  EXPECT_EQ(ada.call("GET", "/api/v1/auth/me").status, 200);
  EXPECT_EQ(ada2.call("GET", "/api/v1/auth/me").status, 401);

  // An invitation accepted by a new person signs them in; a second one is
  // accepted by that person, now an existing account.
  auto invited = ada.call("POST", "/api/v1/auth/invitations", {{"org", "default"}, {"email", "bob@example.com"}});
  ASSERT_EQ(invited.status, 201) << invited.body.dump();
  auto accepted = bob.call("POST", "/api/v1/auth/invitations/accept",
                           {{"token", invited.body["token"]}, {"name", "Bob"}, {"password", pw}});
  ASSERT_EQ(accepted.status, 200) << accepted.body.dump();
  EXPECT_EQ(accepted.body["created"], true);
  EXPECT_NE(bob.cookie("kyv_session"), "");
  EXPECT_EQ(bob.call("GET", "/api/v1/auth/me").body["memberships"],
            json::parse(R"([{"org":"default","role":"member"}])"));
  auto again = ada.call("POST", "/api/v1/auth/invitations",
                        {{"org", "default"}, {"email", "bob@example.com"}, {"role", "admin"}});
  auto existing = bob.call("POST", "/api/v1/auth/invitations/accept", {{"token", again.body["token"]}});
  ASSERT_EQ(existing.status, 200) << existing.body.dump();
  EXPECT_EQ(existing.body["created"], false);
  EXPECT_EQ(existing.body["membership"]["role"], "admin");

  // A reset through the logged link ends the old sessions.
  EXPECT_EQ(anon.call("POST", "/api/v1/auth/password-reset/request", {{"email", "BOB@example.com"}}).status, 202);
  EXPECT_EQ(anon.call("POST", "/api/v1/auth/password-reset/request", {{"email", "nobody@example.com"}}).status, 202);
  const std::string log = s.err();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("password reset for bob@example.com \\(.*\\): (kyv_rst_[A-Za-z0-9_-]{43})")))
      << log;
  EXPECT_EQ(log.find("nobody@example.com"), std::string::npos);
  EXPECT_EQ(anon.call("POST", "/api/v1/auth/password-reset/confirm", {{"token", m[1].str()}, {"password", pw2}}).status,
            204);
  EXPECT_EQ(bob.call("GET", "/api/v1/auth/me").status, 401);
  EXPECT_EQ(bob.call("POST", "/api/v1/auth/login", {{"email", "bob@example.com"}, {"password", pw2}}).status, 200);

  // Signing out ends the session and clears the cookie.
  auto out = ada.call("POST", "/api/v1/auth/logout");
  EXPECT_EQ(out.status, 204);
  EXPECT_NE(out.head.find("kyv_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0"), std::string::npos) << out.head;
  EXPECT_EQ(ada.call("GET", "/api/v1/auth/me").status, 401);

  // One audit row per change, read with sqlite3.
  const std::string rows = s.sql("SELECT action || ' ' || outcome FROM audit ORDER BY id");
  for (const char* want :
       {"auth.setup ok", "auth.login ok", "auth.token_create ok", "auth.token_revoke ok", "auth.ssh_key_add ok",
        "auth.password_change ok", "auth.invitation_create ok", "auth.invitation_accept ok",
        "auth.password_reset_request ok", "auth.password_reset ok", "auth.logout ok", "auth.setup conflict"}) {
    EXPECT_NE(rows.find(want), std::string::npos) << want << "\n" << rows;
  }
  EXPECT_EQ(s.stop(), 0) << s.err();
}

// The sign-in tests' node peers (playwright-core among them), which
// scripts/install-deps installs from their lock file.
fs::path browser_modules() { return kyv_test::source_dir() / "tests" / "signin_peers"; }

TEST(AccountsEndToEnd, ChromiumSetsUpSignsInAndHoldsAnHttpOnlyCookie) {
  kyv_test::Sim sim;
  Serve s(sim);
  ASSERT_TRUE(s.start()) << s.err();
  const std::string token = token_file_text(s.state() / "setup-token");
  const fs::path dir = browser_modules();
  if (!fs::exists(dir / "node_modules" / "playwright-core")) GTEST_SKIP() << "npm peers not installed (scripts/install-deps)";
  auto r = kyv_test::run_command(fmt::format("cd {} && node session.mjs http://127.0.0.1:{} {} 2>&1", dir.string(),
                                             s.port(), shell_quote(token)));
  ASSERT_EQ(r.status, 0) << r.out;
  const json o = json::parse(r.out.substr(r.out.rfind("{\"setupBefore\"")));
  EXPECT_EQ(o["setupBefore"]["body"]["needed"], true);
  EXPECT_EQ(o["setup"]["status"], 201) << o.dump();
  // HttpOnly and, on plain loopback http, not Secure; kept by the browser.
  ASSERT_TRUE(o["cookie"].is_object()) << o.dump();
  EXPECT_EQ(o["cookie"]["httpOnly"], true);
  EXPECT_EQ(o["cookie"]["secure"], false);
  EXPECT_EQ(o["cookie"]["sameSite"], "Lax");
  EXPECT_EQ(o["scriptSeesCookie"], false);
  EXPECT_EQ(o["me"]["body"]["user"]["email"], "ada@example.com");
  // A POST without the header is refused; with it, accepted.
  EXPECT_EQ(o["tokenWithoutHeader"]["status"], 403);
  EXPECT_EQ(o["tokenWithoutHeader"]["body"]["error"], "csrf");
  EXPECT_EQ(o["tokenWithHeader"]["status"], 201);
  EXPECT_EQ(o["logout"]["status"], 204);
  EXPECT_TRUE(o["cookieAfterLogout"].is_null()) << o.dump();
  EXPECT_EQ(o["meAfterLogout"]["status"], 401);
  EXPECT_EQ(o["loginWithoutHeader"]["status"], 403);
  EXPECT_EQ(o["login"]["status"], 200);
  EXPECT_EQ(o["cookieAfterLogin"]["secure"], false);
  EXPECT_EQ(o["meAfterLogin"]["status"], 200);
  // Behind a proxy that says https, the cookie is Secure.
  EXPECT_EQ(o["proxiedLogin"]["status"], 200);
  ASSERT_TRUE(o["proxiedCookie"].is_object()) << o.dump();
  EXPECT_EQ(o["proxiedCookie"]["secure"], true);
  EXPECT_EQ(o["proxiedCookie"]["httpOnly"], true);
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace

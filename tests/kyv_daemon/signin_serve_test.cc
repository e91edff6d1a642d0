// kyv serve as a new user tries it from the README: a public URL on
// localhost, the generic provider pointed at a local OpenID Connect
// provider, sign-in through it, then a passkey in Chromium.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "kyv_server/auth/node_peer.h"
#include "serve_support.h"
#include "support/paths.h"

namespace daemon_test {
namespace {

using nlohmann::json;

TEST(SignInServe, ProviderThenPasskeyAgainstTheRunningDaemon) {
  if (!kyv_server::auth::test::signin_peers_installed()) GTEST_SKIP() << "npm peers not installed (scripts/install-deps)";
  kyv_test::Sim sim;
  Serve s(sim);
  const int mock_port = kyv_test::free_port();
  kyv_server::auth::test::NodePeer mock("oidc_provider.mjs", {std::to_string(mock_port)});
  ASSERT_TRUE(mock.ready());
  const std::string sd = " --state-dir " + s.state().string();
  std::ofstream(s.state() / "pw") << "correct horse battery\n";
  ASSERT_EQ(kyv_test::run_kyv("env -u KYV_SERVE_STATE_DIR", "user create root@example.com --admin" + sd + " <" +
                                                              (s.state() / "pw").string()).status, 0);
  const std::string base = "http://localhost:" + std::to_string(s.port());
  ASSERT_TRUE(s.start({"--public-url", base, "--oidc-issuer", "http://127.0.0.1:" + std::to_string(mock_port),
                       "--oidc-client-id", "kyv", "--oidc-name", "Mock", "--open-signup"},
                      true, {"KYV_OIDC_CLIENT_SECRET=s3cret"}))
      << s.err();

  const std::string jar = (s.state() / "jar").string();
  const std::string host = "localhost:" + std::to_string(s.port());
  auto r = kyv_test::run_command("curl -s -L -o /dev/null -w '%{url_effective}' -c '" + jar + "' -b '" + jar + "' --resolve " +
                                 host + ":127.0.0.1 '" + base + "/api/v1/auth/oauth/oidc/start?next=/orgs/default'");
  EXPECT_EQ(r.out, base + "/orgs/default");
  std::ifstream in(jar);
  std::string line, session;
  while (std::getline(in, line)) {
    if (auto at = line.find("\tkyv_session\t"); at != std::string::npos) session = line.substr(at + 13);
  }
  ASSERT_FALSE(session.empty()) << s.err();
  auto me = s.curl_tcp("GET", "/api/v1/auth/me", {"Cookie: kyv_session=" + session});
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(json::parse(me.body)["user"]["email"], "ada@example.com");

  if (!std::filesystem::exists(kyv_server::auth::test::signin_peers_dir() / "node_modules" / "playwright-core") ||
      !std::filesystem::exists("/usr/bin/chromium")) {
    return;
  }
  auto b = kyv_test::run_command("node " + (kyv_server::auth::test::signin_peers_dir() / "passkey_browser.mjs").string() + " " +
                                 base + " " + session);
  ASSERT_EQ(b.status, 0) << b.out;
  const json out = json::parse(b.out, nullptr, false);
  ASSERT_FALSE(out.contains("error")) << out["error"];
  EXPECT_EQ(out["register"]["status"], 201);
  EXPECT_EQ(out["login"]["status"], 200);
  EXPECT_EQ(out["login"]["body"]["user"]["email"], "ada@example.com");
  EXPECT_TRUE(out["simplewebauthn_authentication"].get<bool>());
  EXPECT_EQ(out["stranger"]["body"]["message"], "passkey rejected: this passkey is not registered here");
}

}  // namespace
}  // namespace daemon_test

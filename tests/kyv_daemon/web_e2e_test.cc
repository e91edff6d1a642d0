// The web interface as a new person uses it: chromium against kyv serve on
// the simulator, from first-run setup to a sandbox made, used and removed.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_server/auth/node_peer.h"
#include "serve_support.h"
#include "support/paths.h"
#include "kyv_server/web.h"

namespace {

using daemon_test::Serve;

TEST(WebInterface, ANewPersonSetsUpAndWorksWithASandbox) {
#ifndef KYV_WEB_NODE_MODULES
  GTEST_SKIP() << "built without the web interface";
#else
  if (kyv_server::web::builtin_assets().empty()) GTEST_SKIP() << "built without the web interface";
  kyv_test::Sim sim;
  sim.add_image({"base"});
  Serve s(sim);
  const std::string origin = fmt::format("http://localhost:{}", s.port());
  ASSERT_TRUE(s.start({"--public-url", origin})) << s.err();
  std::ifstream in(s.state() / "setup-token");
  std::string token;
  std::getline(in, token);
  ASSERT_FALSE(token.empty()) << s.err();

  auto r = kyv_test::run_command(fmt::format("node {}/web/tests/e2e.mjs {} {} {} {} 2>&1",
                                             kyv_test::source_dir().string(), origin, KYV_WEB_NODE_MODULES,
                                             daemon_test::shell_quote(token), KYV_WEB_SHOTS));
  ASSERT_EQ(r.status, 0) << r.out;
  const auto at = r.out.rfind("{\"ok\"");
  ASSERT_NE(at, std::string::npos) << r.out;
  auto got = nlohmann::json::parse(r.out.substr(at));
  EXPECT_TRUE(got["ok"].get<bool>()) << got["failed"] << "\nsteps: " << got["steps"].dump() << "\n" << s.err();
  EXPECT_EQ(got["problems"], nlohmann::json::array()) << got["problems"].dump(2);
  EXPECT_EQ(got["axe"], nlohmann::json::array()) << got["axe"].dump(2);
  std::cout << "web interface timings: " << got["timings"].dump() << " passkeys: " << got["passkeys"] << " steps: " << got["steps"].dump() << "\n";
  EXPECT_EQ(s.stop(), 0) << s.err();
#endif
}

// A configured provider gets its button, and its round trip ends signed in.
TEST(WebInterface, SignsInThroughAConfiguredProvider) {
#ifndef KYV_WEB_NODE_MODULES
  GTEST_SKIP() << "built without the web interface";
#else
  if (kyv_server::web::builtin_assets().empty()) GTEST_SKIP() << "built without the web interface";
  if (!kyv_server::auth::test::signin_peers_installed()) GTEST_SKIP() << "npm peers not installed (scripts/install-deps)";
  kyv_test::Sim sim;
  Serve s(sim);
  const int mock_port = kyv_test::free_port();
  kyv_server::auth::test::NodePeer mock("oidc_provider.mjs", {std::to_string(mock_port)});
  ASSERT_TRUE(mock.ready());
  // The first admin exists, so a provider's sign-in may open an account.
  std::ofstream(s.state() / "pw") << "correct horse battery\n";
  ASSERT_EQ(kyv_test::run_kyv("env -u KYV_SERVE_STATE_DIR", "user create root@example.com --admin --state-dir " +
                                                              s.state().string() + " <" + (s.state() / "pw").string())
                .status,
            0);
  const std::string origin = fmt::format("http://localhost:{}", s.port());
  ASSERT_TRUE(s.start({"--public-url", origin, "--oidc-issuer", fmt::format("http://127.0.0.1:{}", mock_port),
                       "--oidc-client-id", "kyv", "--oidc-name", "Mock", "--open-signup"},
                      true, {"KYV_OIDC_CLIENT_SECRET=s3cret"}))
      << s.err();
  auto r = kyv_test::run_command(fmt::format("node {}/web/tests/provider.mjs {} {} {} 2>&1",
                                             kyv_test::source_dir().string(), origin, KYV_WEB_NODE_MODULES,
                                             KYV_WEB_SHOTS));
  ASSERT_EQ(r.status, 0) << r.out;
  auto got = nlohmann::json::parse(r.out.substr(r.out.rfind("{\"ok\"")));
  EXPECT_TRUE(got["ok"].get<bool>()) << got["failed"] << "\n" << s.err();
  EXPECT_EQ(got["button"], "Sign in with Mock");
  EXPECT_NE(got["signedIn"].dump().find("ada@example.com"), std::string::npos) << got["signedIn"];
  EXPECT_EQ(got["problems"], nlohmann::json::array()) << got["problems"].dump(2);
  EXPECT_EQ(s.stop(), 0) << s.err();
#endif
}

}  // namespace

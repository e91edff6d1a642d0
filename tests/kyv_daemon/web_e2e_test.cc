// The web interface as a new person uses it: chromium against kyv serve on
// the simulator, from first-run setup to a sandbox made, used and removed.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
  std::cout << "web interface timings: " << got["timings"].dump() << "\n";
  EXPECT_EQ(s.stop(), 0) << s.err();
#endif
}

}  // namespace

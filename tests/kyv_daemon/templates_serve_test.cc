// kyv serve builds its template catalogs at start without reading any: a
// catalog on a loopback server is not contacted, and a catalogs.json that
// is not JSON does not stop the daemon.
#include <gtest/gtest.h>

#include <fstream>

#include "serve_support.h"

namespace {

using daemon_test::Serve;

TEST(TemplatesServe, StartsWithoutReadingItsCatalogs) {
  kyv_test::Sim sim;
  kyv_test::LocalServer catalog([](int) {});
  for (std::string config :
       {fmt::format(R"([{{"name":"far","format":"coolify","location":"https://127.0.0.1:{}/c"}}])", catalog.port()),
        std::string("{ this is not json")}) {
    Serve s(sim);
    daemon_test::fs::create_directories(s.state() / "templates");
    std::ofstream(s.state() / "templates/catalogs.json") << config;
    ASSERT_TRUE(s.start()) << s.err();
    auto r = s.curl_tcp("GET", "/healthz");
    EXPECT_EQ(r.status, 200) << config;
    EXPECT_EQ(catalog.accepted(), 0) << config;
  }
}

}  // namespace

// Every route the simulator serves outside /sim/ exists in incusd's
// published REST API, and the committed route list matches that document.
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/paths.h"

namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path routes_file() { return kyv_test::source_dir() / "tests/incusd_sim/data/incus-routes.txt"; }

TEST(SimRoutes, EveryServedRouteIsInIncusdsApi) {
  std::set<std::string> known;
  std::istringstream lines(read(routes_file()));
  for (std::string l; std::getline(lines, l);) {
    if (!l.empty() && l[0] != '#') known.insert(l);
  }
  ASSERT_GT(known.size(), 100u);
  auto listed = kyv_test::run_command(kyv_test::sim_binary().string() + " --list-routes");
  ASSERT_EQ(listed.status, 0);
  const std::string& served = listed.out;
  std::istringstream in(served);
  int count = 0;
  const std::regex param(R"(\{[^}]*\})");
  for (std::string l; std::getline(in, l);) {
    ++count;
    EXPECT_FALSE(l.find(" /sim/") != std::string::npos) << "control route listed as API: " << l;
    std::string normal = std::regex_replace(l, param, "{}");
    EXPECT_TRUE(known.count(normal)) << "not in incusd's REST API: " << l;
  }
  EXPECT_GT(count, 30);
}

TEST(SimRoutes, CommittedRouteListMatchesTheReference) {
  auto yaml = kyv_test::reference_dir() / "incus" / "rest-api.yaml";
  if (!std::filesystem::exists(yaml)) GTEST_SKIP() << "no reference documentation at " << yaml;
  auto fresh = kyv_test::run_command(kyv_test::python().string() + " " +
                                     (kyv_test::source_dir() / "scripts/extract-incus-routes").string() + " " +
                                     yaml.string() + " -");
  ASSERT_EQ(fresh.status, 0);
  EXPECT_EQ(fresh.out, read(routes_file())) << "run scripts/extract-incus-routes to refresh the list";
}

}  // namespace

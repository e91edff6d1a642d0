// The simulated incusd's read-only image store: listing, fingerprints and
// aliases.
#include <algorithm>

#include <gtest/gtest.h>

#include "support/sim.h"

namespace {

using kyv_test::Sim;
using Json = nlohmann::json;

TEST(SimImages, ListsLooksUpByFingerprintPrefixAndAlias) {
  Sim sim;
  // add_image returns the new image's fingerprint, which the lookups below are checked against.
  std::string fp = sim.add_image({"web/base", "web/latest"}, "container", Json{{"description", "web base"}});

  Json urls = sim.get("/1.0/images");
  ASSERT_TRUE(urls.is_array());
  // Without recursion the list holds URLs and not objects. Searching for the image, instead of
  // comparing the whole list, leaves room for others in the store.
  EXPECT_NE(std::find(urls.begin(), urls.end(), Json("/1.0/images/" + fp)), urls.end());

  Json full = sim.get("/1.0/images?recursion=1");
  auto it = std::find_if(full.begin(), full.end(), [&](const Json& i) { return i["fingerprint"] == fp; });
  ASSERT_NE(it, full.end());
  EXPECT_EQ((*it)["aliases"], Json::parse(R"([{"name":"web/base","description":""},{"name":"web/latest","description":""}])"));
  EXPECT_EQ((*it)["properties"]["description"], "web base");

  EXPECT_EQ(sim.get("/1.0/images/" + fp.substr(0, 12))["fingerprint"], fp);
  // z is not a hexadecimal digit, so this prefix cannot match a real fingerprint.
  EXPECT_EQ(sim.request("GET", "/1.0/images/ffffffffffffzz").status, 404);

  Json alias = sim.get("/1.0/images/aliases/web%2Fbase");
  EXPECT_EQ(alias["target"], fp);
  EXPECT_EQ(alias["name"], "web/base");
  EXPECT_EQ(sim.request("GET", "/1.0/images/aliases/nope").status, 404);
}

TEST(SimImages, AmbiguousFingerprintPrefixIsRefused) {
  Sim sim;
  for (const char* fp : {"abcdef0123456789aa", "abcdef0123456789bb"}) {
    ASSERT_EQ(sim.request("POST", "/sim/images", Json{{"aliases", Json::array()}, {"fingerprint", fp}}.dump()).status,
              200);
  }
  // The two fingerprints share their first 16 characters, so this prefix fits both and is refused
  // with 400, not 404. One more character, b, settles it below.
  EXPECT_EQ(sim.request("GET", "/1.0/images/abcdef0123456789").status, 400);
  EXPECT_EQ(sim.get("/1.0/images/abcdef0123456789b")["fingerprint"], "abcdef0123456789bb");
}

}  // namespace

/*
 * Checks how an image name is resolved to a fingerprint in the local store, and the error built
 * when that fails. local_image asks for an alias first and tries the name as a fingerprint only if
 * no alias matches and its form allows it. Absence gives an empty result, whereas other failures
 * throw. missing_on lists the store's aliases in its message, using the flattened and sorted form
 * that images::aliases makes from the server's listing.
 */
#include "kyv_core/sandbox/images.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "support/errors.h"
#include "support/sim.h"

namespace kyv_core::sandbox {
namespace {

using nlohmann::json;

client::Client client_of(const kyv_test::Sim& sim) {
  client::Client c;
  c.socket = sim.socket();
  return c;
}

TEST(LocalImage, AliasThenFingerprintPrefix) {
  kyv_test::Sim sim;
  std::string fp = sim.add_image({"web/base"});
  auto c = client_of(sim);
  EXPECT_EQ(local_image(c, "web/base"), fp);
  // Twelve hexadecimal digits are enough for a prefix lookup, and the full fingerprint is returned
  // whatever length was asked for.
  EXPECT_EQ(local_image(c, fp.substr(0, 12)), fp);
  EXPECT_EQ(local_image(c, fp), fp);
  EXPECT_EQ(local_image(c, "nothing/here"), std::nullopt);

  // The log is cleared so that the counts below cover just the two names that cannot be
  // fingerprints.
  sim.clear_log();
  EXPECT_EQ(local_image(c, fp.substr(0, 11)), std::nullopt);  // too short for a fingerprint
  EXPECT_EQ(local_image(c, "0123456789zz"), std::nullopt);    // not hexadecimal
  EXPECT_EQ(sim.requests("GET", "/1.0/images/").size(), 2u);  // only the two alias lookups
  EXPECT_EQ(sim.requests("GET", "/1.0/images/aliases/").size(), 2u);
  EXPECT_EQ(local_image(c, "0123456789ab"), std::nullopt);     // looked up, absent
  EXPECT_EQ(sim.requests("GET", "/1.0/images/0123456789ab").size(), 1u);
}

TEST(LocalImage, OtherFailuresAreThrown) {
  kyv_test::Sim sim;
  auto c = client_of(sim);
  // A 500 says nothing about whether the image exists, so it must not be read as absent, neither
  // at the alias lookup nor at the fingerprint lookup below.
  sim.add_fault(json{{"kind", "error"}, {"path", "/1.0/images/aliases/web"}, {"status", 500}, {"message", "boom"}});
  EXPECT_EQ(kyv_test::error_of([&] { local_image(c, "web"); }).kind(), error::Kind::Api);
  sim.clear_faults();
  sim.add_fault(json{{"kind", "error"}, {"path", "/1.0/images/0123456789ab"}, {"status", 500}, {"message", "boom"}});
  EXPECT_EQ(kyv_test::error_of([&] { local_image(c, "0123456789ab"); }).kind(), error::Kind::Api);
}

TEST(MissingOn, ListsUpToTwelveAliases) {
  kyv_test::Sim sim;
  auto c = client_of(sim);
  // The seeded store: debian/12 (twice), alpine/3.20, ubuntu/24.04.
  error::Error few = images::missing_on(c, "web");
  EXPECT_EQ(few.kind(), error::Kind::Invalid);
  EXPECT_EQ(few.message(),
            "image \"web\" not found locally (local images: alpine/3.20, debian/12, debian/12, ubuntu/24.04); name a "
            "remote image with its server instead, e.g. images:ubuntu/24.04");
  // Four seeded aliases and nine new ones make 13, so twelve are named and the last, z8, is
  // counted as "1 more".
  for (int i = 0; i < 9; ++i) sim.add_image({fmt::format("z{}", i)});
  EXPECT_EQ(images::missing_on(c, "web").message(),
            "image \"web\" not found locally (local images: alpine/3.20, debian/12, debian/12, ubuntu/24.04, z0, z1, "
            "z2, z3, z4, z5, z6, z7 and 1 more); name a remote image with its server instead, e.g. "
            "images:ubuntu/24.04");
  // missing_on is already building an error, so a failed listing does not replace it: the message
  // then reads as if the store were empty.
  sim.add_fault(json{{"kind", "error"}, {"path", "/1.0/images"}, {"status", 500}, {"message", "boom"}});
  EXPECT_EQ(images::missing_on(c, "web").message(),
            "image \"web\" not found locally (this host has no local images); name a remote image with its server "
            "instead, e.g. images:ubuntu/24.04");
}

TEST(ImageAliases, ShapesAndOrder) {
  // Entries of the wrong type are skipped, both whole images and single aliases, and a missing
  // description becomes empty. The two images sharing alias "a" keep their listing order, since
  // sorting by description as well would put the empty one first.
  json meta = json::parse(R"([
    {"aliases": [{"name": "b"}, {"name": "a"}, "junk", {"name": 3}], "properties": {"description": "first"}},
    "junk",
    {"aliases": [{"name": "a"}]},
    {"properties": {"description": "none"}}
  ])");
  EXPECT_EQ(images::aliases(meta),
            (std::vector<images::LocalImage>{{"a", "first"}, {"a", ""}, {"b", "first"}}));
  // Metadata that is not an array counts as an empty listing.
  EXPECT_TRUE(images::aliases(json::object()).empty());
}

}  // namespace
}  // namespace kyv_core::sandbox

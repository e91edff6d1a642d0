/*
 * Checks two choices that depend on the host: which storage pool to use, and how a local path is
 * translated to the host's view of it. Pool tests fill in the list by hand. Path tests set
 * environment variables and a temporary guest-home file, detect a mapping from them, and apply it
 * through translate.
 */
#include "kyv_core/plan/host_facts.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/errors.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace kyv_core::plan {
namespace {

using kyv_test::error_of;

HostFacts with_pools(std::vector<std::string> pools) {
  HostFacts f;
  f.pools = std::move(pools);
  return f;
}

TEST(PickPool, AutomaticAndWantedChoices) {
  // An automatic choice prefers incus-zfs, then default, then the first pool; "auto" and an empty
  // name act like no name.
  EXPECT_EQ(with_pools({"default", "incus-zfs"}).pick_pool(std::nullopt), "incus-zfs");
  EXPECT_EQ(with_pools({"fast", "default"}).pick_pool(std::nullopt), "default");
  EXPECT_EQ(with_pools({"fast", "slow"}).pick_pool(std::nullopt), "fast");
  EXPECT_EQ(with_pools({"fast", "default"}).pick_pool("auto"), "default");
  EXPECT_EQ(with_pools({"fast", "default"}).pick_pool(""), "default");
  EXPECT_EQ(with_pools({"fast", "default"}).pick_pool("fast"), "fast");
  // With no known pools a named one is taken as given; only an automatic choice fails.
  EXPECT_EQ(with_pools({}).pick_pool("fast"), "fast");

  auto unknown = error_of([] { with_pools({"default", "other"}).pick_pool("fast"); });
  EXPECT_EQ(unknown.kind(), error::Kind::Invalid);
  EXPECT_EQ(unknown.message(), "storage pool \"fast\" does not exist (have: default, other)");
  EXPECT_EQ(error_of([] { with_pools({}).pick_pool("auto"); }).message(), "no storage pools exist");
}

class PathMapTest : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // detection reads it.
  void write_guest_home(const std::string& text) { std::ofstream(file) << text; }
  kyv_test::TempDir dir;
  // Built from dir, which must therefore stay declared above it.
  std::string file = (dir.path() / "guest-home").string();
  kyv_test::ScopedEnv env;
};

TEST_F(PathMapTest, EnvironmentDecidesAlone) {
  write_guest_home("/guest/home\n");
  env.set("HOME", "/home/u");
  env.set("KYV_HOST_PATH_MAP", "/home/u/=/srv/homes/u");
  HostFacts f;
  f.path_map = HostFacts::detect_path_map_from(file);
  ASSERT_EQ(f.path_map, (PathMap{"/home/u", "/srv/homes/u"}));
  EXPECT_EQ(f.translate("/home/u/src"), "/srv/homes/u/src");
  EXPECT_EQ(f.translate("/home/u"), "/srv/homes/u");
  // The prefix matches whole path components only, so /home/user2 is not taken for a path below
  // /home/u.
  EXPECT_EQ(f.translate("/home/user2"), "/home/user2");
  EXPECT_EQ(f.translate("/etc"), "/etc");

  // A malformed or empty variable gives no mapping and does not fall back to the file, which still
  // holds a usable path.
  for (const char* bad : {"=/x", "/a", "/a=", ""}) {
    env.set("KYV_HOST_PATH_MAP", bad);
    EXPECT_EQ(HostFacts::detect_path_map_from(file), std::nullopt) << bad;
  }
}

TEST_F(PathMapTest, WorkspaceFileMapsHome) {
  env.unset("KYV_HOST_PATH_MAP");
  env.set("HOME", "/home/u/");
  write_guest_home("  /guest/home//\n");
  EXPECT_EQ(HostFacts::detect_path_map_from(file), (PathMap{"/home/u", "/guest/home"}));

  // A guest home or a HOME of "/" yields no mapping, nor does an unset HOME or a missing file.
  write_guest_home(" / \n");
  EXPECT_EQ(HostFacts::detect_path_map_from(file), std::nullopt);
  write_guest_home("/guest/home");
  env.set("HOME", "/");
  EXPECT_EQ(HostFacts::detect_path_map_from(file), std::nullopt);
  env.unset("HOME");
  EXPECT_EQ(HostFacts::detect_path_map_from(file), std::nullopt);
  env.set("HOME", "/home/u");
  EXPECT_EQ(HostFacts::detect_path_map_from((dir.path() / "missing").string()), std::nullopt);
  EXPECT_EQ(HostFacts().translate("/home/u/x"), "/home/u/x");
}

}  // namespace
}  // namespace kyv_core::plan
